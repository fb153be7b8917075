#include "tool.hpp"

#include <array>
#include <utility>

namespace vexa::tool {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> rules{{
    {"CATALOG_PIN_REQUIRED_OR_MISMATCH", "the catalog's SHA-256 must equal the pin (64 lower-case hexadecimal digits)"},
    {"RELEASE_CATALOG_PIN_OVERRIDE_REFUSED", "this build accepts only its compiled release catalog"},
    {"SIGNATURE_AND_PUBLIC_KEY_REQUIRED",
     "a signature needs a public key of 64 hexadecimal digits, and the other way round"},
    {"CATALOG_SIGNATURE_INVALID",
     "the signature file must hold the 64-byte Ed25519 signature of the catalog's exact bytes"},
    {"CATALOG_SHAPE_INVALID", "schema, catalog_id (^[a-z0-9][a-z0-9_-]{0,63}$), version >= 1 and 1 to 64 certificates"},
    {"CATALOG_TIME_INVALID", "issued_at at most 5 minutes ahead, before expires_at, and expires_at still ahead"},
    {"CERTIFICATE_ID_OR_PIN_INVALID",
     "each id matches ^[a-z0-9][a-z0-9_-]{0,63}$ and is unique; each certificate appears once"},
    {"CERTIFICATE_ROLE_INVALID", "role must be root or intermediate"},
    {"CERTIFICATE_LIFECYCLE_INVALID", "lifecycle must be active, retained_legacy or retired"},
    {"CLEANUP_REQUIRES_RETIREMENT", "cleanup_allowed may be true only for a retired certificate"},
    {"CERTIFICATE_PROFILE_INVALID", "profiles must list standard and/or pqc, each once"},
    {"INVALID_CERTIFICATE_PATH", "a certificate file must be a relative path without \\ or :"},
    {"CERTIFICATE_PATH_ESCAPE", "a certificate file must stay below the catalog's directory"},
    {"CERTIFICATE_SYMLINK", "a certificate file must not be or lie under a symbolic link"},
    {"CERTIFICATE_PIN_MISMATCH", "the certificate file's SHA-256 must equal its sha256"},
    {"CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID", "the file must be exactly one X.509 certificate in DER form"},
    {"CA_CONSTRAINTS_INVALID",
     "a CA certificate with basic constraints CA:TRUE, key usage keyCertSign and no unknown critical extension"},
    {"CA_PUBLIC_KEY_WEAK",
     "a CA key must be RSA of at least 2048 bits, EC on the named curve P-256, P-384 or P-521, Ed25519 or ML-DSA"},
    {"ACTIVE_CA_NOT_CURRENT", "an active certificate must be within its validity period now"},
    {"MLDSA_REQUIRES_EXPLICIT_PQC_PROFILE", "a certificate with an ML-DSA key may list the pqc profile only"},
    {"ISSUER_MISSING", "issuer_id must name a certificate of the catalog"},
    {"ROOT_NOT_SELF_ISSUED", "a root names itself as issuer and its subject equals its issuer name"},
    {"INTERMEDIATE_ISSUER_MISMATCH",
     "an intermediate's issuer name must be the subject of the certificate its issuer_id names"},
    {"ISSUER_SIGNATURE_INVALID", "the certificate must be signed by its issuer's key with an accepted algorithm"},
    {"ISSUER_CYCLE", "the chain of issuers must end in a root without returning to a certificate"},
    {"CA_PATH_LENGTH_INVALID", "an issuer's path-length limit must allow the CA certificates below it"},
    {"RETAINED_CHAIN_USES_RETIRED_CA",
     "a certificate that is not retired must not have a retired certificate above it"},
}};

}  // namespace

std::string_view explainRule(std::string_view errorText) {
    for (const auto& [code, text] : rules) {
        if (errorText == code || (errorText.starts_with(code) && errorText.substr(code.size()).starts_with(": "))) {
            return text;
        }
    }
    return {};
}

std::string describe(const Error& error) {
    const std::string_view why = explainRule(error.text());
    if (why.empty()) return error.text();
    return error.text() + " (" + std::string(why) + ")";
}

}  // namespace vexa::tool
