#include "store/linux_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "catalog/input.hpp"
#include "core/path.hpp"
#include "core/scope.hpp"
#include "crypto/pem.hpp"
#include "crypto/x509.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"
#include "store/native.hpp"

namespace vexa {
namespace {

constexpr std::string_view certificateLabel = "CERTIFICATE";

struct DirEntry {
    std::string name;
    bool directory = false;
};

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The entries of a directory sorted by name in byte order, "." and ".."
// left out; a symbolic link is reported as a link, never as what it leads
// to. nullopt when the directory does not exist.
Result<std::optional<std::vector<DirEntry>>> listDirectory(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        if (errno == ENOENT) return std::nullopt;
        return failSystem("open", dir, errno);
    }
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(handle.get());
        if (item == nullptr) {
            if (errno != 0) return failSystem("readdir", dir, errno);
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        bool directory = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(handle.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return failSystem("lstat", joinPath(dir, name), errno);
            }
            directory = S_ISDIR(status.st_mode);
        }
        entries.push_back({std::string(name), directory});
    }
    std::ranges::sort(entries, {}, &DirEntry::name);
    return entries;
}

// The first PEM block of a file when nothing but white space follows it.
std::optional<PemBlock> singleBlock(ByteView content) {
    std::optional<PemDecoded> decoded = decodePem(content);
    if (!decoded || !onlyWhiteSpace(decoded->Rest)) return std::nullopt;
    return std::move(decoded->Block);
}

std::string managedFileName(std::string_view sha256) {
    std::string name{managedFilePrefix};
    name += sha256;
    name += managedFileSuffix;
    return name;
}

char upperASCII(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

LinuxStore::LinuxStore(LinuxStoreLayout layout) : layout_(std::move(layout)) {}

std::string LinuxStore::chainDir() const { return joinPath(layout_.dir, chainDirName); }

std::string LinuxStore::roleDir(std::string_view role) const {
    return role == "root" ? layout_.anchors : chainDir();
}

StoreInfo LinuxStore::Info() const {
    StoreInfo info;
    info.Platform = "linux";
    info.Scope = layout_.scope;
    info.Backend = system() ? baseName(layout_.update) : std::string{userBackend};
    info.TrustCoverage = std::string{system() ? systemTrustCoverage : userTrustCoverage};
    info.AlgorithmSupport = std::string{algorithmSupport};
    return info;
}

// ---- Snapshot -------------------------------------------------------------

void LinuxStore::record(std::string_view role, ByteView der, const std::string& location, SnapshotMap& snapshot) {
    Entry entry{digest(der), std::string{role}, location};
    std::string key = entryKey(entry);
    snapshot.insert_or_assign(std::move(key), std::move(entry));
    if (std::optional<LegacyCandidate> candidate = legacyCandidate(der, role)) {
        candidates_.push_back(std::move(*candidate));
    }
}

Status LinuxStore::scanBundle(SnapshotMap& snapshot) {
    Result<Bytes> content = readRegular(layout_.bundle, systemBundleBound);
    if (!content) {
        if (content.error().notFound()) return {};
        return fail(std::move(content.error()));
    }
    ByteView rest = *content;
    while (!rest.empty()) {
        std::optional<PemDecoded> decoded = decodePem(rest);
        if (!decoded) break;
        if (decoded->Block.Type == certificateLabel) record("root", decoded->Block.Data, layout_.bundle, snapshot);
        rest = decoded->Rest;
    }
    return {};
}

Status LinuxStore::scanDirectory(const std::string& dir, std::string_view role, SnapshotMap& snapshot) {
    auto listing = listDirectory(dir);
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) return {};
    for (const DirEntry& item : **listing) {
        if (item.directory) continue;
        const std::string path = joinPath(dir, item.name);
        Result<Bytes> content = readRegular(path, storeFileBound);
        if (!content) return fail(std::move(content.error()));
        std::optional<PemBlock> block = singleBlock(*content);
        if (!block || block->Type != certificateLabel) continue;
        record(role, block->Data, path, snapshot);
    }
    return {};
}

Result<SnapshotMap> LinuxStore::Snapshot() {
    SnapshotMap snapshot;
    candidates_.clear();
    if (system()) {
        if (Status bundle = scanBundle(snapshot); !bundle) return fail(std::move(bundle.error()));
    }
    if (Status anchors = scanDirectory(layout_.anchors, "root", snapshot); !anchors) {
        return fail(std::move(anchors.error()));
    }
    if (Status chain = scanDirectory(chainDir(), "intermediate", snapshot); !chain) {
        return fail(std::move(chain.error()));
    }
    return snapshot;
}

std::optional<LegacyCandidate> legacyCandidate(ByteView der, std::string_view role) {
    Result<x509::Certificate> parsed = x509::parseCertificate(der);
    if (!parsed || !parsed->isCA()) return std::nullopt;
    const std::string& name = parsed->subjectCommonName();
    std::string upper(name.size(), '\0');
    std::ranges::transform(name, upper.begin(), upperASCII);
    if (upper.find(legacyMarker) == std::string::npos) return std::nullopt;
    return LegacyCandidate{.SHA256 = digest(der),
                           .Role = std::string{role},
                           .Subject = name,
                           .NotAfter = parsed->notAfter(),
                           .Action = std::string{legacyAction},
                           .Reason = std::string{legacyReason}};
}

// ---- Add and Remove -------------------------------------------------------

Result<Entry> LinuxStore::Add(const Certificate& certificate) {
    const bool root = certificate.Role == "root";
    if (root && (certificate.IssuerID != certificate.ID || !certificate.Parsed || !certificate.Parsed->isCA())) {
        return fail(std::string{anchorRequiresCatalogRoot});
    }

    const std::string dir = roleDir(certificate.Role);
    // The distribution's anchor directory is proven, never created; the
    // installer's own directories are created as needed and then proven.
    const Status custody = system() && root ? safeAnchorDirectory(dir) : ensureStateDirectory(dir, layout_.scope, true);
    if (!custody) return fail(custody.error());

    const std::string path = joinPath(dir, managedFileName(certificate.SHA256));
    if (Status created = exclusiveFile(path, asBytes(encodeCertificatePem(certificate.DER)), 0644); !created) {
        return fail(std::move(created.error()));
    }
    if (Status synced = syncDirectory(dir); !synced) return fail(std::move(synced.error()));
    return Entry{certificate.SHA256, certificate.Role, path};
}

Status LinuxStore::Remove(const Entry& entry) {
    const std::string dir = roleDir(entry.Role);
    const std::string path = joinPath(dir, managedFileName(entry.SHA256));
    // Only the file this installer would have written for exactly this entry.
    if (entry.Location != path) return fail(std::string{removeNotExactManagedPath});

    Result<Bytes> content = readRegular(path, storeFileBound);
    if (!content) return fail(std::move(content.error()));
    std::optional<PemBlock> block = singleBlock(*content);
    if (!block || digest(block->Data) != entry.SHA256) return fail(std::string{removeCertificateChanged});

    if (system() && entry.Role == "root") {
        if (Status custody = safeAnchorDirectory(dir); !custody) return custody;
    }
    if (::unlink(path.c_str()) != 0) return failSystem("remove", path, errno);
    return syncDirectory(dir);
}

// ---- Refresh --------------------------------------------------------------

Status LinuxStore::buildBundle(const std::string& sourceDir, std::string_view bundleName) const {
    auto listing = listDirectory(sourceDir);
    if (!listing) return fail(std::move(listing.error()));
    Bytes bundle;
    for (const DirEntry& item : listing->value_or(std::vector<DirEntry>{})) {
        if (item.directory) continue;
        Result<Bytes> content = readRegular(joinPath(sourceDir, item.name), storeFileBound);
        if (!content) return fail(std::move(content.error()));
        std::optional<PemBlock> block = singleBlock(*content);
        if (!block) return fail(std::string{applicationBundleInvalid});
        Result<x509::Certificate> parsed = x509::parseCertificate(block->Data);
        if (!parsed || !parsed->isCA()) return fail(std::string{applicationBundleContainsNonCA});
        bundle.insert(bundle.end(), content->begin(), content->end());
    }
    return atomicFile(joinPath(layout_.dir, bundleName), bundle, 0644);
}

Status LinuxStore::Refresh() {
    if (system()) {
        std::vector<std::string> args;
        if (baseName(layout_.update) == "update-ca-trust") args.emplace_back("extract");
        return nativeCommand(layout_.update, args);
    }
    if (Status roots = buildBundle(layout_.anchors, rootsBundleName); !roots) return roots;
    return buildBundle(chainDir(), chainBundleName);
}

// ---- Creation -------------------------------------------------------------

std::optional<TrustBackend> discoverBackend(std::span<const TrustBackend> candidates) {
    for (const TrustBackend& backend : candidates) {
        struct stat anchors {};
        struct stat utility {};
        const std::string anchorPath{backend.anchors};
        const std::string updatePath{backend.update};
        if (::stat(anchorPath.c_str(), &anchors) == 0 && S_ISDIR(anchors.st_mode) &&
            ::stat(updatePath.c_str(), &utility) == 0) {
            return backend;
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<Store>> newPlatformStore(std::string_view scope) {
    LinuxStoreLayout layout{.scope = std::string{scope}};
    if (isSystemScope(scope)) {
        const std::optional<TrustBackend> backend = discoverBackend(systemBackends);
        if (!backend) return fail(Error::unavailable(std::string{backendNotFound}));
        layout.dir = systemStateDir;
        layout.anchors = backend->anchors;
        layout.update = backend->update;
        layout.bundle = backend->bundle;
        return std::make_unique<LinuxStore>(std::move(layout));
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    layout.dir = joinPath(home, ".local", "share", "vexa-certificate-installer");
    layout.anchors = joinPath(layout.dir, rootsDirName);
    return std::make_unique<LinuxStore>(std::move(layout));
}

}  // namespace vexa
