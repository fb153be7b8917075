#include "store/linux_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/cpu.hpp"
#include "base/path.hpp"
#include "base/scope.hpp"
#include "base/utf8.hpp"
#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x509_parse.hpp"
#include "fs/fs.hpp"
#include "state/custody.hpp"
#include "store/marker_simd.hpp"
#include "store/native.hpp"

namespace vexa {

std::string managedFileName(std::string_view sha256) {
    std::string name{managedFilePrefix};
    name += sha256;
    name += managedFileSuffix;
    return name;
}

namespace {

constexpr std::string_view certificateLabel = "CERTIFICATE";

// The first PEM block of a file when nothing but white space follows it.
std::optional<PemBlock> singleBlock(ByteView content) {
    std::optional<PemDecoded> decoded = decodePem(content);
    if (!decoded || !onlyWhiteSpace(decoded->Rest)) return std::nullopt;
    return std::move(decoded->Block);
}

char upperASCII(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

LinuxStore::LinuxStore(LinuxStoreLayout layout) : layout_(std::move(layout)) {}

std::string LinuxStore::chainDir() const { return joinPath(layout_.dir, chainDirName); }

std::string LinuxStore::roleDir(Role role) const { return role == Role::root ? layout_.anchors : chainDir(); }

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

void LinuxStore::record(Role role, ByteView der, const std::string& location, SnapshotMap& snapshot) {
    // The key, role ":" digest, is made on the stack: a certificate met
    // again (a bundle repeats some) costs no allocation. A later entry with
    // the same key replaces the earlier one; the key fixes its digest and
    // role, so only the location can differ.
    constexpr std::string_view hexDigits = "0123456789abcdef";
    const std::string_view roleText = termText(role);
    const Sha256Digest sum = sha256(der);
    std::array<char, 32 + 1 + 2 * std::tuple_size_v<Sha256Digest>> key{};
    if (roleText.size() > 32) {
        snapshot.insert_or_assign(entryKey(role, digest(der)), Entry{digest(der), role, location});
    } else {
        char* out = std::ranges::copy(roleText, key.begin()).out;
        *out++ = ':';
        const char* const hex = out;
        for (const std::uint8_t byte : sum) {
            *out++ = hexDigits[byte >> 4];
            *out++ = hexDigits[byte & 0x0F];
        }
        const std::string_view keyText(key.data(), static_cast<std::size_t>(out - key.data()));
        if (const auto found = snapshot.find(keyText); found != snapshot.end()) {
            found->second.Location = location;
        } else {
            snapshot.emplace(std::string(keyText),
                             Entry{std::string(hex, static_cast<std::size_t>(out - hex)), role, location});
        }
    }
    if (std::optional<LegacyCandidate> candidate = legacyCandidate(der, role)) {
        candidates_.push_back(std::move(*candidate));
    }
}

// The bundle is read through one window of this size, reused from start to
// end, so that the memory a snapshot takes does not grow with the bundle
// and the window stays in the processor's cache while it is worked on.
// Small also keeps the first fill cheap: a machine's bundle of 200 KiB read
// through 64 KiB touches 16 fresh pages where 256 KiB touched 54, which was
// 0.7 ms of a 13 ms run here, and 32 MiB reads as fast as through 256 KiB.
constexpr std::size_t bundleWindow = std::size_t{64} << 10;

// The bundle's blocks are recorded as the windows come in. A read that
// fails on the way (the file grew past the bound, an I/O error) fails the
// snapshot as a read of the whole file would have, before anything was
// recorded: the candidates found so far are dropped with the map.
Status LinuxStore::scanBundle(SnapshotMap& snapshot) {
    auto file = fs::openBounded(layout_.bundle, systemBundleBound);
    if (!file) {
        if (file.error().notFound()) return {};
        return fail(file.error());
    }
    const auto before = static_cast<std::ptrdiff_t>(candidates_.size());
    PemReader reader(bundleWindow);
    Bytes der;  // every block's body in turn, in one buffer
    while (!reader.done()) {
        while (std::optional<PemBlockView> block = reader.next(der)) {
            if (block->Type == certificateLabel) record(Role::root, block->Data, layout_.bundle, snapshot);
        }
        if (reader.done()) break;
        auto got = file->read(reader.space());
        if (!got) {
            candidates_.erase(candidates_.begin() + before, candidates_.end());
            return fail(got.error());
        }
        reader.filled(*got);
    }
    return {};
}

// The directory of a role's files as Add and Remove prove it (the system
// anchor directory root's and closed to others, up to "/"; the installer's
// own directories in the custody of the scope, the state directory above
// them judged first), so that a report reads
// exactly the place a change would be made in; nullopt when it does not
// exist.
Result<std::optional<fs::Dir>> LinuxStore::sourceDirectory(Role role) const {
    if (system() && role == Role::root) return existingAnchorDirectory(layout_.anchors);
    auto dir = ensureStateDirectoryWithin(layout_.dir, roleDir(role), layout_.scope, false);
    if (!dir) {
        if (dir.error().notFound()) return std::nullopt;
        return fail(dir.error());
    }
    return std::optional<fs::Dir>(std::move(*dir));
}

Status LinuxStore::scanDirectory(Role role, SnapshotMap& snapshot) {
    auto dir = sourceDirectory(role);
    if (!dir) return fail(dir.error());
    if (!*dir) return {};
    auto entries = (*dir)->list();
    if (!entries) return fail(entries.error());
    for (const fs::DirEntry& item : *entries) {
        if (item.directory) continue;
        auto content = (*dir)->read(item.name, storeFileBound);
        if (!content) return fail(content.error());
        std::optional<PemBlock> block = singleBlock(content->data);
        if (!block || block->Type != certificateLabel) continue;
        record(role, block->Data, (*dir)->child(item.name), snapshot);
    }
    return {};
}

Result<SnapshotMap> LinuxStore::Snapshot() {
    SnapshotMap snapshot;
    candidates_.clear();
    if (system()) {
        if (Status bundle = scanBundle(snapshot); !bundle) return fail(bundle.error());
    }
    if (Status anchors = scanDirectory(Role::root, snapshot); !anchors) return fail(anchors.error());
    if (Status chain = scanDirectory(Role::intermediate, snapshot); !chain) return fail(chain.error());
    return snapshot;
}

// Whether the marker's letters, in any case, stand anywhere in `der` one,
// two or four bytes apart. A common name that holds the marker (compared
// upper-cased, in ASCII) holds its four letters as ASCII code points, and
// every string type a name may use writes such a code point as a byte of
// that value, one byte per character (UTF8String, PrintableString,
// IA5String, T61String, VisibleString), two (BMPString) or four
// (UniversalString). So a certificate without such a run cannot qualify.
bool mayBearMarker(ByteView der) noexcept {
    static_assert(legacyMarker.size() == 4);
    const auto is = [](std::uint8_t byte, char upper) { return (byte & 0xDF) == static_cast<std::uint8_t>(upper); };
    const std::size_t size = der.size();
    std::size_t checked = 0;
    if (useAvx2() && marker_simd::markerRunAvx2(der.data(), size, checked)) return true;
    for (std::size_t i = checked; i < size; ++i) {
        if (!is(der[i], legacyMarker[0])) continue;
        for (const std::size_t step : {1U, 2U, 4U}) {
            if (i + 3 * step < size && is(der[i + step], legacyMarker[1]) && is(der[i + 2 * step], legacyMarker[2]) &&
                is(der[i + 3 * step], legacyMarker[3])) {
                return true;
            }
        }
    }
    return false;
}

std::optional<LegacyCandidate> legacyCandidate(ByteView der, Role role) {
    // Most certificates of a bundle are ruled out here, without a parse.
    if (!mayBearMarker(der)) return std::nullopt;
    return legacyCandidateByParse(der, role);
}

std::optional<LegacyCandidate> legacyCandidateByParse(ByteView der, Role role) {
    Result<x509::Certificate> parsed = x509::parseCertificate(der);
    if (!parsed || !parsed->isCA()) return std::nullopt;
    const std::string& name = parsed->subjectCommonName();
    std::string upper(name.size(), '\0');
    std::ranges::transform(name, upper.begin(), upperASCII);
    if (upper.find(legacyMarker) == std::string::npos) return std::nullopt;
    return LegacyCandidate{.SHA256 = digest(der),
                           .Role = role,
                           .Subject = name,
                           .NotAfter = parsed->notAfter(),
                           .Action = legacyAction,
                           .Reason = std::string{legacyReason}};
}

// ---- Add and Remove -------------------------------------------------------

// The directory a certificate of `role` goes into, proven as Add requires:
// the distribution's anchor directory is proven, never created; the
// installer's own directories are created as needed (with `create`) and
// then proven.
Result<fs::Dir> LinuxStore::targetDirectory(Role role, bool create) const {
    const std::string dir = roleDir(role);
    if (system() && role == Role::root) return safeAnchorDirectory(dir);
    return ensureStateDirectoryWithin(layout_.dir, dir, layout_.scope, create);
}

Status LinuxStore::CheckAdd(const Certificate& certificate) {
    const bool root = certificate.Role == Role::root;
    if (root && (certificate.IssuerID != certificate.ID || !certificate.Parsed || !certificate.Parsed->isCA())) {
        return fail(anchorRequiresCatalogRoot);
    }
    auto dir = targetDirectory(certificate.Role.value(), false);
    if (!dir) {
        // A directory that Add would create is no obstacle.
        if (dir.error().notFound() && !(system() && root)) return {};
        return fail(dir.error());
    }
    const std::string name = managedFileName(certificate.SHA256);
    if (auto taken = dir->statEntry(name); taken) return failSystem("open", dir->child(name), EEXIST);
    return {};
}

Result<Entry> LinuxStore::Add(const Certificate& certificate) {
    const bool root = certificate.Role == Role::root;
    if (root && (certificate.IssuerID != certificate.ID || !certificate.Parsed || !certificate.Parsed->isCA())) {
        return fail(anchorRequiresCatalogRoot);
    }
    auto dir = targetDirectory(certificate.Role.value(), true);
    if (!dir) return fail(dir.error());

    const std::string name = managedFileName(certificate.SHA256);
    if (Status created = dir->create(name, asBytes(encodeCertificatePem(certificate.DER)), 0644); !created) {
        return fail(created.error());
    }
    if (Status synced = dir->sync(); !synced) return fail(synced.error());
    return Entry{certificate.SHA256, certificate.Role.value(), dir->child(name)};
}

// Everything Remove proves before it deletes: the name, the content, and
// for a system anchor the directory's custody, in that order, all on the
// one directory descriptor that the deletion then uses.
Result<fs::Dir> LinuxStore::provenRemoval(const Entry& entry) const {
    const std::string dir = roleDir(entry.Role);
    const std::string name = managedFileName(entry.SHA256);
    // Only the file this installer would have written for exactly this entry.
    if (entry.Location != joinPath(dir, name)) return fail(removeNotExactManagedPath);

    const bool anchor = system() && entry.Role == Role::root;
    std::optional<fs::Walk> walked;
    std::optional<fs::Dir> opened;
    if (anchor) {
        auto w = fs::walk(dir);
        if (!w) return fail(w.error());
        if (!w->complete()) {
            if (w->error != 0) return failSystem("lstat", entry.Location, w->error);
            return fail(anchorDirectoryInvalid);
        }
        auto d = fs::finish(*w);
        if (!d) return fail(d.error());
        walked = std::move(*w);
        opened = std::move(*d);
    } else {
        auto d = ensureStateDirectoryWithin(layout_.dir, dir, layout_.scope, false);
        if (!d) {
            if (d.error().notFound()) return failSystem("lstat", entry.Location, ENOENT);
            return fail(d.error());
        }
        opened = std::move(*d);
    }

    auto content = opened->read(name, storeFileBound);
    if (!content) return fail(content.error());
    std::optional<PemBlock> block = singleBlock(content->data);
    if (!block || digest(block->Data) != entry.SHA256) return fail(removeCertificateChanged);

    if (anchor) {
        if (Status custody = checkAnchorLevels(*walked); !custody) return fail(custody.error());
    }
    return std::move(*opened);
}

Status LinuxStore::CheckRemove(const Entry& entry) {
    auto proven = provenRemoval(entry);
    if (!proven) return fail(proven.error());
    return {};
}

Status LinuxStore::Remove(const Entry& entry) {
    auto dir = provenRemoval(entry);
    if (!dir) return fail(dir.error());
    if (Status removed = dir->remove(managedFileName(entry.SHA256)); !removed) return removed;
    rememberRemoval(entry);
    return dir->sync();
}

void LinuxStore::rememberRemoval(const Entry& entry) {
    if (!system() || entry.Role != Role::root || layout_.hooks.empty()) return;
    // The link the utility made for the file, named as it names links to
    // its hooks: the file's name with ".pem" in place of ".crt".
    std::string name = managedFileName(entry.SHA256);
    name.resize(name.size() - managedFileSuffix.size());
    removedLinks_ += "-" + joinPath(layout_.links, name + ".pem") + "\n";
}

Status LinuxStore::tellHooksOfRemovals() {
    if (removedLinks_.empty()) return {};
    if (Status told = runHooks(layout_.hooks, removedLinks_, layout_.utilityLimit); !told) return told;
    removedLinks_.clear();
    return {};
}

// ---- Refresh --------------------------------------------------------------

// The bundle of one of the installer's own directories (user scope), read
// through the directory proven as the state directory's custody requires.
Result<Bytes> LinuxStore::bundleContent(const std::string& sourceDir) const {
    Bytes bundle;
    auto dir = ensureStateDirectoryWithin(layout_.dir, sourceDir, layout_.scope, false);
    if (!dir) {
        if (dir.error().notFound()) return bundle;
        return fail(dir.error());
    }
    auto entries = dir->list();
    if (!entries) return fail(entries.error());
    for (const fs::DirEntry& item : *entries) {
        if (item.directory) continue;
        auto content = dir->read(item.name, storeFileBound);
        if (!content) return fail(content.error());
        std::optional<PemBlock> block = singleBlock(content->data);
        if (!block) return fail(applicationBundleInvalid);
        Result<x509::Certificate> parsed = x509::parseCertificate(block->Data);
        if (!parsed || !parsed->isCA()) return fail(applicationBundleContainsNonCA);
        bundle.insert(bundle.end(), content->data.begin(), content->data.end());
    }
    return bundle;
}

// The user scope's bundles in the order they are rebuilt: each source
// directory and the name, in the state directory, its bundle is written under.
std::array<std::pair<std::string, std::string_view>, 2> LinuxStore::userBundles() const {
    return {{{layout_.anchors, rootsBundleName}, {chainDir(), chainBundleName}}};
}

// In Refresh's order: each source directory's files, then the name its
// bundle is written under, which must take a regular file.
Status LinuxStore::CheckRefresh() {
    if (system()) return {};
    for (const auto& [source, name] : userBundles()) {
        if (auto content = bundleContent(source); !content) return fail(content.error());
        auto state = ensureStateDirectory(layout_.dir, layout_.scope, false);
        // A state directory that is not there yet is created by the lock.
        if (!state && state.error().notFound()) continue;
        if (!state) return fail(state.error());
        if (Status open = state->replaceable(name); !open) return open;
    }
    return {};
}

Status LinuxStore::Refresh() {
    if (system()) {
        if (Status ran = nativeCommand(layout_.update, layout_.arguments, layout_.utilityLimit); !ran) return ran;
        return tellHooksOfRemovals();
    }
    for (const auto& [source, name] : userBundles()) {
        auto content = bundleContent(source);
        if (!content) return fail(content.error());
        auto state = ensureStateDirectory(layout_.dir, layout_.scope, false);
        if (!state) return fail(state.error());
        if (Status written = state->replace(name, *content, 0644); !written) return written;
    }
    return {};
}

// ---- Creation -------------------------------------------------------------

namespace {

std::chrono::milliseconds systemUtilityLimit = utilityTimeLimit;

}  // namespace

void setSystemUtilityLimitForTesting(std::chrono::milliseconds limit) noexcept { systemUtilityLimit = limit; }

std::optional<TrustBackend> discoverBackend(std::span<const TrustBackend> candidates) {
    for (const TrustBackend& backend : candidates) {
        const std::optional<struct stat> anchors = fs::statFollowing(backend.anchors);
        if (anchors && S_ISDIR(anchors->st_mode) && fs::statFollowing(backend.update)) return backend;
    }
    return std::nullopt;
}

Result<std::unique_ptr<Store>> newPlatformStore(Scope scope) {
    LinuxStoreLayout layout{.scope = scope};
    if (scope == Scope::system) {
        const std::optional<TrustBackend> backend = discoverBackend(systemBackends);
        if (!backend) return fail(Error::unavailable(std::string{backendNotFound}));
        layout.dir = systemStateDir;
        layout.anchors = backend->anchors;
        layout.update = backend->update;
        layout.arguments.assign(backend->arguments.begin(), backend->arguments.end());
        layout.bundle = backend->bundle;
        layout.hooks = backend->hooks;
        layout.links = backend->links;
        layout.utilityLimit = systemUtilityLimit;
        return std::make_unique<LinuxStore>(std::move(layout));
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    // Receipts and the ledger are JSON text: a location that is not UTF-8
    // could only be recorded altered, and no later run would find it again.
    if (!validUtf8(home)) return fail(std::string(userStatePathNotUtf8) + ": $HOME is not valid UTF-8");
    layout.dir = joinPath(home, ".local", "share", "vexa-certificate-installer");
    layout.anchors = joinPath(layout.dir, rootsDirName);
    return std::make_unique<LinuxStore>(std::move(layout));
}

}  // namespace vexa
