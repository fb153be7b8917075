#include "catalog/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "catalog/input.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x509_verify.hpp"
#include "record/json_read.hpp"

namespace vexa {

bool Certificate::hasProfile(Profile profile) const {
    return std::ranges::any_of(Profiles, [profile](const Word<Profile>& p) { return p == profile; });
}

const Certificate* VerifiedCatalog::byID(std::string_view id) const {
    const auto it = ByID.find(id);
    return it == ByID.end() ? nullptr : &Certificates[it->second];
}

std::size_t VerifiedCatalog::indexOf(const Certificate& certificate) const {
    return static_cast<std::size_t>(&certificate - Certificates.data());
}

const std::vector<std::size_t>& VerifiedCatalog::chainOf(const Certificate& certificate) const {
    return Chains[indexOf(certificate)];
}

const Certificate& VerifiedCatalog::issuerOf(const Certificate& certificate) const {
    const std::vector<std::size_t>& chain = chainOf(certificate);
    return Certificates[chain.size() > 1 ? chain[1] : chain[0]];
}

std::size_t VerifiedCatalog::depthOf(const Certificate& certificate) const { return chainOf(certificate).size() - 1; }

namespace {

// The identifier pattern ^[a-z0-9][a-z0-9_-]{0,63}$ as two character classes,
// built once at compile time and only read afterwards.
class IdentifierPattern {
public:
    constexpr IdentifierPattern() {
        for (char c = 'a'; c <= 'z'; ++c) first_[index(c)] = rest_[index(c)] = true;
        for (char c = '0'; c <= '9'; ++c) first_[index(c)] = rest_[index(c)] = true;
        rest_[index('_')] = rest_[index('-')] = true;
    }

    constexpr bool matches(std::string_view text) const noexcept {
        if (text.empty() || text.size() > 64 || !first_[index(text.front())]) return false;
        return std::all_of(text.begin() + 1, text.end(), [this](char c) { return rest_[index(c)]; });
    }

private:
    static constexpr std::size_t index(char c) noexcept { return static_cast<unsigned char>(c); }
    std::array<bool, 256> first_{};
    std::array<bool, 256> rest_{};
};

constexpr IdentifierPattern identifierPattern;

static_assert(identifierPattern.matches("a") && identifierPattern.matches("9_") && identifierPattern.matches("a-b_c"));
static_assert(!identifierPattern.matches("-a") && !identifierPattern.matches("A") && !identifierPattern.matches(""));

// The pin in force (the build's release pin, which a different pin given on
// the command line may not override, or else the one given) must be a
// digest text equal to the catalog's own digest.
Result<std::string> matchPin(ByteView catalog, std::string_view given, std::string_view releasePin) {
    std::string pin{given};
    if (!releasePin.empty()) {
        if (!given.empty() && given != releasePin) return fail(releaseCatalogPinOverrideRefused);
        pin = releasePin;
    }
    if (!validPin(pin) || digest(catalog) != pin) return fail(catalogPinRequiredOrMismatch);
    return pin;
}

// The detached signature, when a signature path or a key was given: both
// must then be there and the signature must verify over the catalog's
// bytes. Returns the authority the catalog then has.
Result<Authority> checkCatalogSignature(ByteView catalog, std::string_view signaturePath,
                                        std::string_view publicKeyHex) {
    if (signaturePath.empty() && publicKeyHex.empty()) return Authority::pin;
    const auto key = decodeHex(publicKeyHex);
    if (!key || key->size() != 32 || signaturePath.empty()) return fail(signatureAndPublicKeyRequired);
    // Why the file could not be read does not matter: it is not a valid signature.
    const auto signature = readRegular(std::string(signaturePath), signatureBound);
    if (!signature || signature->size() != 64) return fail(catalogSignatureInvalid);
    if (!ed25519Verifies(*key, catalog, *signature)) return fail(catalogSignatureInvalid);
    return Authority::pinAndEd25519;
}

bool validShape(const Catalog& c) {
    return c.Schema == catalogSchema && identifierPattern.matches(c.ID) && c.Version >= 1 && !c.Certificates.empty() &&
           c.Certificates.size() <= maxCatalogCertificates;
}

bool validTimes(const Catalog& c, const Time& now) {
    if (c.IssuedAt.isZero() || c.ExpiresAt.isZero()) return false;
    return !after(c.IssuedAt, now.addSeconds(issuedAtTolerance)) && before(now, c.ExpiresAt) &&
           before(c.IssuedAt, c.ExpiresAt);
}

bool validProfiles(const std::vector<Word<Profile>>& profiles) {
    if (profiles.empty() || profiles.size() > 2) return false;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (profiles[i] == Profile::unknown) return false;
        if (std::find(profiles.begin(), profiles.begin() + static_cast<std::ptrdiff_t>(i), profiles[i]) !=
            profiles.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

bool currentAt(const x509::Certificate& cert, const Time& now) {
    return !before(now, cert.notBefore()) && before(now, cert.notAfter());
}

// How a CA key measures up to what may be trusted at all: RSA of at least
// minimumRsaModulusBits, EC on P-256, P-384 or P-521 given by name. Ed25519
// and ML-DSA keys have one strength each; DSA and unknown keys make no
// signature that the chain check accepts.
enum class KeyVerdict : std::uint8_t { accepted, shortRsaModulus, refusedCurve, explicitCurve };

KeyVerdict judgeKey(const x509::Certificate& cert) {
    const x509::KeySize& size = cert.keySize();
    switch (cert.keyAlgorithm()) {
        case x509::KeyAlgorithm::rsa:
            return size.rsaModulusBits < minimumRsaModulusBits ? KeyVerdict::shortRsaModulus : KeyVerdict::accepted;
        case x509::KeyAlgorithm::ecdsa:
            if (size.explicitCurve) return KeyVerdict::explicitCurve;
            switch (size.curve) {
                case x509::Curve::p256:
                case x509::Curve::p384:
                case x509::Curve::p521: return KeyVerdict::accepted;
                case x509::Curve::unknown:
                case x509::Curve::p192:
                case x509::Curve::p224: return KeyVerdict::refusedCurve;
            }
            return KeyVerdict::refusedCurve;
        case x509::KeyAlgorithm::ed25519:
        case x509::KeyAlgorithm::mlDsa:
        case x509::KeyAlgorithm::dsa:
        case x509::KeyAlgorithm::unknown: return KeyVerdict::accepted;
    }
    return KeyVerdict::accepted;
}

// The key as a refusal names it: "RSA 1024 bits", "curve P-192" (or the
// curve's identifier), "explicit curve parameters".
std::string weakKeyReason(KeyVerdict verdict, const x509::KeySize& size) {
    switch (verdict) {
        case KeyVerdict::shortRsaModulus: return "RSA " + std::to_string(size.rsaModulusBits) + " bits";
        case KeyVerdict::refusedCurve: {
            const std::string_view name = termText(size.curve);
            return "curve " + (name.empty() ? size.curveIdentifier : std::string(name));
        }
        case KeyVerdict::explicitCurve: return "explicit curve parameters";
        case KeyVerdict::accepted: break;
    }
    return {};
}

// The entry's own fields: identifier and digest, role, lifecycle, cleanup flag, profiles.
Status checkEntry(const VerifiedCatalog& catalog, const std::set<std::string, std::less<>>& digests,
                  const Certificate& entry) {
    if (!identifierPattern.matches(entry.ID) || catalog.ByID.contains(entry.ID) || !validPin(entry.SHA256) ||
        digests.contains(entry.SHA256)) {
        return fail(certificateIdOrPinInvalid);
    }
    if (entry.Role == Role::unknown) return fail(certificateRoleInvalid);
    if (entry.Lifecycle == Lifecycle::unknown) return fail(certificateLifecycleInvalid);
    if (entry.CleanupAllowed && entry.Lifecycle != Lifecycle::retired) return fail(cleanupRequiresRetirement);
    if (!validProfiles(entry.Profiles)) return fail(certificateProfileInvalid);
    return {};
}

// A certificate path's checks; the path cleaned, relative to the catalog's
// directory.
Result<std::string> checkedRelative(std::string_view relative) {
    // A NUL byte would cut the path short where the system reads it, so the
    // file checked and opened would not be the one named.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        return fail(invalidCertificatePath);
    }
    if (relative.find(':') != std::string_view::npos) return fail(invalidCertificatePath);
    std::string cleaned = cleanPath(relative);
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return fail(certificatePathEscape);
    return cleaned;
}

// A level that cannot be looked at makes the file itself unreachable.
Error unreachable(const std::string& full, const Error& error) {
    return failSystem("lstat", full, error.errnum()).error();
}

// Where a walk below the catalog's directory ended: the directory that holds
// the file (none when it is the catalog's directory itself) and the file's
// name in it.
struct WalkEnd {
    std::optional<fs::Dir> below;
    std::string name;
};

// Down from `base` one element at a time, never through a link: the
// directory that holds the file is the one every element led to. `full` is
// the path that errors name.
Result<WalkEnd> walkBelow(const fs::Dir& base, const std::string& full, std::string_view cleaned) {
    WalkEnd end;
    std::string_view rest = cleaned;
    for (;;) {
        const fs::Dir& dir = end.below ? *end.below : base;
        const std::size_t slash = rest.find('/');
        std::string name{rest.substr(0, slash)};
        auto status = dir.statEntry(name);
        if (!status) return fail(unreachable(full, status.error()));
        if (S_ISLNK(status->st_mode)) return fail(certificateSymlink);
        if (slash == std::string_view::npos) {
            end.name = std::move(name);
            return end;
        }
        auto next = dir.openDirectory(name);
        if (!next) return fail(unreachable(full, next.error()));
        end.below = std::move(*next);
        rest = rest.substr(slash + 1);
    }
}

// The catalog's directory for one load, opened once (at the first
// certificate that gets past the path checks) and kept for the others.
class CatalogDirectory {
public:
    explicit CatalogDirectory(std::string path) : path_(std::move(path)) {}

    // The bytes of the certificate file `relative`, with the checks of openInside.
    Result<fs::FileContent> read(std::string_view relative) {
        auto cleaned = checkedRelative(relative);
        if (!cleaned) return fail(cleaned.error());
        const std::string full = joinPath(path_, *cleaned);
        if (!dir_) {
            auto opened = fs::Dir::open(path_);
            if (!opened) return fail(unreachable(full, opened.error()));
            dir_ = std::move(*opened);
        }
        auto end = walkBelow(*dir_, full, *cleaned);
        if (!end) return fail(end.error());
        return (end->below ? *end->below : *dir_).read(end->name, certificateBound);
    }

private:
    std::string path_;
    std::optional<fs::Dir> dir_;
};

// The certificate file: read, its digest, the parsed certificate as a CA.
Status readAndParse(Certificate& entry, CatalogDirectory& base, const Time& now) {
    auto der = base.read(entry.File);
    if (!der) return fail(der.error());
    entry.DER.assign(der->data.begin(), der->data.end());
    if (digest(entry.DER) != entry.SHA256) return fail(certificatePinMismatch);

    auto parsed = x509::parseCertificate(entry.DER);
    if (!parsed) {
        return fail(std::string(certificateParseUnsupportedOrInvalid) + ": " + entry.ID, parsed.error());
    }
    entry.Parsed = std::move(*parsed);
    const x509::Certificate& cert = *entry.Parsed;
    if (!cert.hasBasicConstraints() || !cert.isCA() || !cert.allowsCertificateSigning() ||
        cert.hasUnhandledCriticalExtension()) {
        return fail(caConstraintsInvalid);
    }
    if (const KeyVerdict verdict = judgeKey(cert); verdict != KeyVerdict::accepted) {
        return fail(std::string(caPublicKeyWeak) + ": " + entry.ID + ": " + weakKeyReason(verdict, cert.keySize()));
    }
    if (entry.Lifecycle == Lifecycle::active && !currentAt(cert, now)) return fail(activeCaNotCurrent);
    if (entry.hasProfile(Profile::standard) && cert.mlDsaKey()) return fail(mldsaRequiresExplicitPqcProfile);
    return {};
}

// Follows the issuers from the certificate up to its root and returns the
// indexes met on the way, the certificate's own first: no cycle above it,
// and every path-length limit above it allows the CA certificates below it
// on this chain.
Result<std::vector<std::size_t>> followChain(const VerifiedCatalog& catalog, std::size_t start) {
    std::set<std::string_view> visited;
    std::vector<std::size_t> chain{start};
    const Certificate* current = &catalog.Certificates[start];
    std::int64_t depth = 0;
    while (current->Role != Role::root) {
        if (!visited.insert(current->ID).second) return fail(issuerCycle);
        const auto next = catalog.ByID.find(current->IssuerID);
        if (next == catalog.ByID.end()) return fail(issuerMissing);
        ++depth;
        current = &catalog.Certificates[next->second];
        const auto limit = current->Parsed->pathLengthLimit();
        if (limit && *limit < depth) return fail(caPathLengthInvalid);
        chain.push_back(next->second);
    }
    return chain;
}

// A certificate still in use has no retired certificate above it
// (for a root: is not retired itself, which its lifecycle already says).
Status checkNotUnderRetired(const VerifiedCatalog& catalog, const std::vector<std::size_t>& chain) {
    if (catalog.Certificates[chain.front()].Lifecycle == Lifecycle::retired) return {};
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (catalog.Certificates[chain[i]].Lifecycle == Lifecycle::retired) return fail(retainedChainUsesRetiredCa);
    }
    return {};
}

// The issuer's name and signature, then the chain above the certificate,
// which it returns.
Result<std::vector<std::size_t>> checkChain(const VerifiedCatalog& catalog, std::size_t index) {
    const Certificate& entry = catalog.Certificates[index];
    const Certificate* issuer = catalog.byID(entry.IssuerID);
    if (issuer == nullptr) return fail(issuerMissing);
    const x509::Certificate& cert = *entry.Parsed;
    if (entry.Role == Role::root && (entry.IssuerID != entry.ID || cert.rawSubject() != cert.rawIssuer())) {
        return fail(rootNotSelfIssued);
    }
    if (entry.Role == Role::intermediate &&
        (entry.IssuerID == entry.ID || cert.rawIssuer() != issuer->Parsed->rawSubject())) {
        return fail(intermediateIssuerMismatch);
    }
    if (auto signed_ = x509::checkSignature(cert, *issuer->Parsed); !signed_) {
        return fail(std::string(issuerSignatureInvalid) + ": " + entry.ID, signed_.error());
    }
    auto chain = followChain(catalog, index);
    if (!chain) return chain;
    if (auto retired = checkNotUnderRetired(catalog, *chain); !retired) return fail(retired.error());
    return chain;
}

}  // namespace

bool validIdentifier(std::string_view text) noexcept { return identifierPattern.matches(text); }

Result<CertificateFile> openInside(std::string_view base, std::string_view relative) {
    auto cleaned = checkedRelative(relative);
    if (!cleaned) return fail(cleaned.error());
    const std::string full = joinPath(cleanPath(base), *cleaned);
    auto dir = fs::Dir::open(cleanPath(base));
    if (!dir) return fail(unreachable(full, dir.error()));
    auto end = walkBelow(*dir, full, *cleaned);
    if (!end) return fail(end.error());
    return CertificateFile{end->below ? std::move(*end->below) : std::move(*dir), std::move(end->name)};
}

Result<std::string> inside(std::string_view base, std::string_view relative) {
    auto file = openInside(base, relative);
    if (!file) return fail(file.error());
    return file->dir.child(file->name);
}

namespace catalog_detail {

// Every certificate once, each after its issuer: in passes over the catalog
// in its order, a certificate joins once it is a root or its issuer has
// joined. A certificate joins in its issuer's pass when it stands after the
// issuer in the catalog, else in the pass after; within a pass, catalog order.
std::vector<std::size_t> chainOrder(const VerifiedCatalog& catalog) {
    const std::size_t count = catalog.Certificates.size();
    std::vector<std::size_t> pass(count, 0);
    // Along ChainOrder's own rule, issuers before the certificates they issued:
    // shorter chains first.
    std::vector<std::size_t> byDepth(count);
    for (std::size_t i = 0; i < count; ++i) byDepth[i] = i;
    std::ranges::stable_sort(byDepth, {}, [&](std::size_t i) { return catalog.Chains[i].size(); });
    for (std::size_t i : byDepth) {
        const std::vector<std::size_t>& chain = catalog.Chains[i];
        if (chain.size() == 1) continue;
        const std::size_t issuer = chain[1];
        pass[i] = pass[issuer] + (issuer < i ? 0 : 1);
    }
    std::vector<std::size_t> order = byDepth;
    std::ranges::sort(order, {}, [&](std::size_t i) { return std::pair{pass[i], i}; });
    return order;
}

Result<VerifiedCatalog> loadCatalog(std::string_view path, std::string_view pin, std::string_view signaturePath,
                                    std::string_view publicKeyHex, const Time& now, std::string_view releasePin,
                                    std::size_t* failedEntry) {
    const auto failedAt = [failedEntry](std::size_t index, Error error) {
        if (failedEntry != nullptr) *failedEntry = index;
        return fail(std::move(error));
    };
    auto catalogPath = absolutePath(path);
    if (!catalogPath) return fail(catalogPath.error());
    auto bytes = readRegular(*catalogPath, catalogBound);
    if (!bytes) return fail(bytes.error());

    auto matched = matchPin(*bytes, pin, releasePin);
    if (!matched) return fail(matched.error());
    auto authority = checkCatalogSignature(*bytes, signaturePath, publicKeyHex);
    if (!authority) return fail(authority.error());

    VerifiedCatalog catalog;
    if (auto decoded = decodeClosed(asText(*bytes), static_cast<Catalog&>(catalog)); !decoded) {
        return fail(decoded.error());
    }
    catalog.SHA256 = std::move(*matched);
    catalog.Authority = *authority;
    catalog.CheckedAt = now.inUTC();

    if (!validShape(catalog)) return fail(catalogShapeInvalid);
    if (!validTimes(catalog, now)) return fail(catalogTimeInvalid);

    // First pass: every entry, its file and its certificate on their own.
    CatalogDirectory base{cleanPath(parentDir(*catalogPath))};
    std::set<std::string, std::less<>> digests;
    for (std::size_t i = 0; i < catalog.Certificates.size(); ++i) {
        Certificate& entry = catalog.Certificates[i];
        if (auto ok = checkEntry(catalog, digests, entry); !ok) return failedAt(i, ok.error());
        if (auto ok = readAndParse(entry, base, now); !ok) return failedAt(i, ok.error());
        catalog.ByID.emplace(entry.ID, i);
        digests.insert(entry.SHA256);
    }
    // Second pass: issuers, signatures and chains, now that all are known.
    catalog.Chains.reserve(catalog.Certificates.size());
    for (std::size_t i = 0; i < catalog.Certificates.size(); ++i) {
        auto chain = checkChain(catalog, i);
        if (!chain) return failedAt(i, chain.error());
        catalog.Chains.push_back(std::move(*chain));
    }
    catalog.ChainOrder = chainOrder(catalog);
    return catalog;
}

}  // namespace catalog_detail

Result<VerifiedCatalog> loadCatalog(std::string_view path, std::string_view pin, std::string_view signaturePath,
                                    std::string_view publicKeyHex, const Time& now) {
    return catalog_detail::loadCatalog(path, pin, signaturePath, publicKeyHex, now, releaseCatalogPin());
}

}  // namespace vexa
