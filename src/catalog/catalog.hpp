// The catalog: the one document that decides what the installer trusts, its
// records, and loadCatalog, which accepts a catalog only when its bytes are
// the pinned ones (and, when asked, signed with a pinned Ed25519 key) and
// every certificate it names is a well-formed CA chained to one of its roots.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "base/codes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/x509_parse.hpp"
#include "fs/fs.hpp"
#include "record/field_table.hpp"
#include "record/shared_records.hpp"

namespace vexa {

inline constexpr std::string_view catalogSchema = "VEXA.CertificateCatalog.v1";

// Where a certificate stands in its life: offered, kept for older chains,
// or withdrawn (and removable where the catalog allows cleanup).
enum class Lifecycle : std::uint8_t { unknown, active, retainedLegacy, retired };
constexpr std::array<Term<Lifecycle>, 3> terms(Lifecycle) {
    return {{{Lifecycle::active, "active"},
             {Lifecycle::retainedLegacy, "retained_legacy"},
             {Lifecycle::retired, "retired"}}};
}

// Bounds of the files loadCatalog reads.
inline constexpr std::int64_t catalogBound = 1048576;
inline constexpr std::int64_t certificateBound = 131072;
inline constexpr std::int64_t signatureBound = 64;
inline constexpr std::size_t maxCatalogCertificates = 64;
// How far in the future a catalog's issued_at may lie, in seconds.
inline constexpr std::int64_t issuedAtTolerance = 300;
// The shortest RSA modulus a catalog certificate may have, in bits.
inline constexpr std::size_t minimumRsaModulusBits = 2048;

// One entry of "certificates". DER and Parsed are filled by loadCatalog and
// are no part of the JSON form. A role, lifecycle or profile outside its
// vocabulary is kept as written (a publisher's tool shows it) and refused by
// loadCatalog.
struct Certificate {
    std::string ID;
    std::string File;
    std::string SHA256;
    Word<vexa::Role> Role;
    std::string IssuerID;
    std::vector<Word<Profile>> Profiles;
    Word<vexa::Lifecycle> Lifecycle;
    bool CleanupAllowed = false;
    Bytes DER;
    std::optional<x509::Certificate> Parsed;

    bool hasProfile(Profile profile) const;

    static constexpr auto jsonFields() {
        using C = Certificate;
        return std::tuple{field("id", &C::ID),
                          field("file", &C::File),
                          field("sha256", &C::SHA256),
                          field("role", &C::Role),
                          field("issuer_id", &C::IssuerID),
                          field("profiles", &C::Profiles),
                          field("lifecycle", &C::Lifecycle),
                          field("cleanup_allowed", &C::CleanupAllowed)};
    }
};

// The catalog document as decoded; every rule is enforced by loadCatalog.
struct Catalog {
    std::string Schema;
    std::string ID;
    std::int64_t Version = 0;
    Time IssuedAt;
    Time ExpiresAt;
    std::vector<Certificate> Certificates;

    static constexpr auto jsonFields() {
        return std::tuple{field("schema", &Catalog::Schema),        field("catalog_id", &Catalog::ID),
                          field("version", &Catalog::Version),      field("issued_at", &Catalog::IssuedAt),
                          field("expires_at", &Catalog::ExpiresAt), field("certificates", &Catalog::Certificates)};
    }
};

// A catalog that loadCatalog accepted. Nothing changes it afterwards.
struct VerifiedCatalog : Catalog {
    std::string SHA256;  // digest text of the catalog file, the pin it matched
    vexa::Authority Authority = vexa::Authority::unknown;
    // Certificate ID -> its index in Certificates; indexes stay valid when
    // the catalog is copied or moved.
    std::map<std::string, std::size_t, std::less<>> ByID;
    Time CheckedAt;  // the instant of verification, in UTC
    // Worked out once, while the chains were verified, so that no later
    // stage follows issuer links again. Chains[i]: the indexes of
    // certificate i, its issuer, and so on up to its root (a root's chain is
    // itself alone). ChainOrder: every index once, each after its issuer:
    // the roots in catalog order, then, pass by pass over the catalog, each
    // certificate whose issuer an earlier pass (or an earlier place in the
    // same pass) listed.
    std::vector<std::vector<std::size_t>> Chains;
    std::vector<std::size_t> ChainOrder;

    // The certificate with this ID, or nullptr.
    const Certificate* byID(std::string_view id) const;
    // The index in Certificates of a certificate of this catalog.
    std::size_t indexOf(const Certificate& certificate) const;
    // The certificate's issuer (a root's is the root itself).
    const Certificate& issuerOf(const Certificate& certificate) const;
    // Issuer steps from the certificate up to its root: 0 for a root.
    std::size_t depthOf(const Certificate& certificate) const;
    // The certificate, its issuer, ... its root.
    const std::vector<std::size_t>& chainOf(const Certificate& certificate) const;
};

// Whether the whole text is an identifier: 1 to 64 characters, the first a
// lower-case ASCII letter or a digit, the others also "_" or "-"
// (^[a-z0-9][a-z0-9_-]{0,63}$).
bool validIdentifier(std::string_view text) noexcept;

// The path of a certificate file named `relative` below the catalog's
// directory `base` (clean and absolute). Refuses empty, absolute and
// backslash or colon paths, paths that lead to `base` itself or out of it, and
// symbolic links anywhere below `base`; every element below `base` must exist.
Result<std::string> inside(std::string_view base, std::string_view relative);

// The same checks, handing back the directory that holds the file (reached
// without following any link) and the file's name in it, to read it there.
struct CertificateFile {
    fs::Dir dir;
    std::string name;
};
Result<CertificateFile> openInside(std::string_view base, std::string_view relative);

// Loads and verifies the catalog at `path` against `pin` (and, when either is
// given, the detached Ed25519 signature file and the hexadecimal public key),
// testing every time against `now`. Returns the first failure in the order of
// its checks.
Result<VerifiedCatalog> loadCatalog(std::string_view path, std::string_view pin, std::string_view signaturePath,
                                    std::string_view publicKeyHex, const Time& now);

namespace catalog_detail {
// loadCatalog with the build's release pin given as a parameter. When a check
// of one certificate fails and `failedEntry` is given, it receives that
// certificate's index in catalog order (so a publisher's tool can name the
// entry); it is left alone for failures of the catalog as a whole.
Result<VerifiedCatalog> loadCatalog(std::string_view path, std::string_view pin, std::string_view signaturePath,
                                    std::string_view publicKeyHex, const Time& now, std::string_view releasePin,
                                    std::size_t* failedEntry = nullptr);

// The ChainOrder of a catalog whose Chains are filled.
std::vector<std::size_t> chainOrder(const VerifiedCatalog& catalog);
}  // namespace catalog_detail

}  // namespace vexa
