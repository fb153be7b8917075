// The Linux trust store: at system scope the distribution's anchor directory
// and generated bundle (one of the layouts of systemBackends), with intermediates
// kept as chain material in the installer's own state directory; at user
// scope per-user PEM files and application bundles under the home directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/codes.hpp"
#include "base/error.hpp"
#include "base/scope.hpp"
#include "fs/fs.hpp"
#include "process/process.hpp"
#include "record/shared_records.hpp"
#include "store/store.hpp"

namespace vexa {

inline constexpr std::string_view systemStateDir = "/var/lib/vexa-certificate-installer";

// One distribution layout: where root certificates go, the utility that
// regenerates the bundle from them and the arguments it is run with, and
// that bundle. Where the utility keeps derived stores (a Java keystore) up
// to date through hooks, `hooks` is their directory and `links` the
// directory of the per-certificate links it names to them ("+<links>/<name>.pem"
// for an anchor file "<name>.crt" it added); the utility never tells them of
// a removed anchor file, so Refresh does (see LinuxStore::Refresh). Both are
// empty for a layout without such hooks.
struct TrustBackend {
    std::string_view anchors;
    std::string_view update;
    std::span<const std::string_view> arguments;
    std::string_view bundle;
    std::string_view hooks{};
    std::string_view links{};
};

inline constexpr std::array<std::string_view, 1> extractArguments{"extract"};

// The layouts looked for, in this order; the first present one is used (see
// discoverBackend), so a later row counts only on a machine that has none of
// the rows before it. Everything else (custody of the anchor directory, the
// refresh, reading the bundle back) is the same for every row.
inline constexpr std::array<TrustBackend, 4> systemBackends{{
    // Debian-style
    {.anchors = "/usr/local/share/ca-certificates",
     .update = "/usr/sbin/update-ca-certificates",
     .arguments = {},
     .bundle = "/etc/ssl/certs/ca-certificates.crt",
     .hooks = "/etc/ca-certificates/update.d",
     .links = "/etc/ssl/certs"},
    // Red Hat-style
    {.anchors = "/etc/pki/ca-trust/source/anchors",
     .update = "/usr/bin/update-ca-trust",
     .arguments = extractArguments,
     .bundle = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    // SUSE-style
    {.anchors = "/etc/pki/trust/anchors",
     .update = "/usr/sbin/update-ca-certificates",
     .arguments = {},
     .bundle = "/var/lib/ca-certificates/ca-bundle.pem"},
    // Arch-style
    {.anchors = "/etc/ca-certificates/trust-source/anchors",
     .update = "/usr/bin/update-ca-trust",
     .arguments = extractArguments,
     .bundle = "/etc/ca-certificates/extracted/tls-ca-bundle.pem"},
}};

// The store's values in the receipt.
inline constexpr std::string_view userBackend = "linux_application_pem_bundle";
inline constexpr std::string_view systemTrustCoverage =
    "distro_system_root_anchors_intermediates_are_chain_material_only";
inline constexpr std::string_view userTrustCoverage = "application_opt_in_only_no_universal_linux_user_trust";
inline constexpr std::string_view algorithmSupport =
    "vexa_verifier_catalog_signature_verified_native_TLS_algorithm_and_application_acceptance_not_tested";

// Names inside the state directory.
inline constexpr std::string_view rootsDirName = "roots";
inline constexpr std::string_view chainDirName = "chain";
inline constexpr std::string_view rootsBundleName = "roots.pem";
inline constexpr std::string_view chainBundleName = "chain.pem";
inline constexpr std::string_view managedFilePrefix = "vexa-managed-";
inline constexpr std::string_view managedFileSuffix = ".crt";

// The name of the managed file of a certificate: "vexa-managed-<sha256>.crt".
std::string managedFileName(std::string_view sha256);

// Read bounds.
inline constexpr std::int64_t systemBundleBound = 33554432;
inline constexpr std::int64_t storeFileBound = 131072;

inline constexpr std::string_view legacyMarker = "VEXA";
inline constexpr ActionKind legacyAction = ActionKind::preserve;
inline constexpr std::string_view legacyReason =
    "unrecognized_ca_requires_explicit_catalog_retirement_and_managed_ownership";

// Where one store keeps everything; fixed for the life of the store.
struct LinuxStoreLayout {
    vexa::Scope scope = vexa::Scope::unknown;  // the system scope has the system rules, any other the user rules
    std::string dir{};      // the state directory
    std::string anchors{};  // where root certificates are written
    std::string update{};   // the native refresh utility (system scope only)
    std::vector<std::string> arguments{};  // what that utility is run with (system scope only)
    std::string bundle{};   // the bundle that utility generates (system scope only)
    std::string hooks{};    // the hooks told of removed roots (system scope; empty: none)
    std::string links{};    // where the utility links anchor files, as the hooks know them
    // How long that utility may run before it is killed. Only code that
    // builds a store sets it (tests shorten it); no option or environment
    // variable reaches it.
    std::chrono::milliseconds utilityLimit{utilityTimeLimit};
};

class LinuxStore final : public Store, public InventoryReporter {
public:
    explicit LinuxStore(LinuxStoreLayout layout);

    // Writes "vexa-managed-<digest>.crt" (one PEM certificate, created new,
    // mode 0644) into the anchor directory for a root, into "chain" under the
    // state directory otherwise. A root must be a catalog root and a CA
    // ("LINUX_ANCHOR_REQUIRES_CATALOG_ROOT"); the system anchor directory must
    // pass safeAnchorDirectory and is never created; other target directories
    // are created as needed and must pass ensureStateDirectory. An existing
    // file is never overwritten ("open ...: File exists").
    Result<Entry> Add(const Certificate& certificate) override;

    StoreInfo Info() const override;

    // What Add, Remove and Refresh would refuse, found before anything is
    // changed: the same errors, nothing created. At user scope that includes
    // a bundle name taken by anything but a regular file ("OUTPUT_NOT_REGULAR").
    Status CheckAdd(const Certificate& certificate) override;
    Status CheckRemove(const Entry& entry) override;
    Status CheckRefresh() override;

    // System scope: the distribution utility through nativeCommand, with the
    // layout's arguments and time limit. Then, on a layout with hooks, and
    // when roots were removed since the last successful Refresh: every hook
    // through runHooks, once, with the line "-<links>/<name>.pem" for each
    // such root's file "<name>.crt", in the order removed. The utility tells
    // its hooks of the files it finds added but never of one removed, so
    // without this a derived store (the Java keystore) would go on trusting
    // a root the bundle no longer holds. A failing hook fails the refresh
    // with nativeCommand's codes, and the removals stay to be told.
    // User scope: "roots.pem" and then "chain.pem" rebuilt from the files of
    // "roots" and "chain", each file exactly one PEM CA certificate
    // ("APPLICATION_BUNDLE_INVALID", "APPLICATION_BUNDLE_CONTAINS_NON_CA").
    Status Refresh() override;

    // Deletes the managed file of an entry, only when the entry's location is
    // exactly that file ("LINUX_REMOVE_NOT_EXACT_MANAGED_PATH") and the file
    // still holds exactly that certificate ("LINUX_REMOVE_CERTIFICATE_CHANGED");
    // a system anchor directory must also pass safeAnchorDirectory. A root
    // removed on a layout with hooks is remembered for the next Refresh.
    Status Remove(const Entry& entry) override;

    // Reads the system bundle (system scope), then the anchor directory as
    // roots and "chain" as intermediates, each in file-name order; a later
    // entry with the same key replaces an earlier one, so a managed file's
    // path wins over the bundle's. Files that are not one PEM "CERTIFICATE"
    // block (text before it allowed) are left out; sub-directories are passed
    // over; any read failure, a symbolic link included, fails the snapshot.
    // The directories are read only once proven as Add and Remove prove
    // them, with the same errors; a missing one is empty.
    Result<SnapshotMap> Snapshot() override;

    std::string StateDir() const override { return layout_.dir; }

    std::vector<LegacyCandidate> InventoryCandidates() const override { return candidates_; }

    const LinuxStoreLayout& layout() const noexcept { return layout_; }

private:
    bool system() const noexcept { return layout_.scope == Scope::system; }
    std::string chainDir() const;
    // The directory of the managed files of a role.
    std::string roleDir(Role role) const;
    Status scanBundle(SnapshotMap& snapshot);
    Result<std::optional<fs::Dir>> sourceDirectory(Role role) const;
    Status scanDirectory(Role role, SnapshotMap& snapshot);
    void record(Role role, ByteView der, const std::string& location, SnapshotMap& snapshot);
    // The bundle of one source directory: its files concatenated in name
    // order, each exactly one PEM CA certificate.
    Result<Bytes> bundleContent(const std::string& sourceDir) const;
    std::array<std::pair<std::string, std::string_view>, 2> userBundles() const;
    Result<fs::Dir> targetDirectory(Role role, bool create) const;
    Result<fs::Dir> provenRemoval(const Entry& entry) const;
    // The hooks' lines for the roots removed since the last successful
    // Refresh, and telling them.
    void rememberRemoval(const Entry& entry);
    Status tellHooksOfRemovals();

    LinuxStoreLayout layout_;
    std::vector<LegacyCandidate> candidates_;
    std::string removedLinks_;
};

// The store of a resolved scope. The system scope: the first distribution layout
// whose anchor directory is a directory and whose utility exists (links
// followed), else the unavailable error
// "SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND". Any other scope: the
// user store under $HOME ("$HOME is not defined" when unset or empty;
// "USER_STATE_PATH_NOT_UTF8: ..." when it is not valid UTF-8, since the
// ledger could not record its locations faithfully).
// Nothing on disk is created or changed.
Result<std::unique_ptr<Store>> newPlatformStore(Scope scope);

// The time limit that newPlatformStore gives the utility of a system store
// from now on in this process: utilityTimeLimit until this is called. Only
// for tests, which shorten it instead of waiting for it.
void setSystemUtilityLimitForTesting(std::chrono::milliseconds limit) noexcept;

// The first backend whose anchor directory is a directory and whose utility
// exists, after symbolic links are followed; nullopt when there is none.
std::optional<TrustBackend> discoverBackend(std::span<const TrustBackend> candidates);

// The legacy candidate of one certificate: a CA (basic-constraints CA flag)
// whose subject common name holds "VEXA" in any letter case. nullopt for
// anything else, bytes that do not parse included.
// Bytes that cannot bear the marker are ruled out before any parse.
std::optional<LegacyCandidate> legacyCandidate(ByteView der, Role role);

// The same answer from a full parse of every certificate, and the byte
// search that lets legacyCandidate skip it: false only when no common name
// in `der` can hold the marker.
std::optional<LegacyCandidate> legacyCandidateByParse(ByteView der, Role role);
bool mayBearMarker(ByteView der) noexcept;

}  // namespace vexa
