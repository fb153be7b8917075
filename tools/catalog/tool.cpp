/*
 * Turns catalog error codes into one-line explanations for people. A fixed table pairs each code
 * with the rule it enforces. explainRule finds the entry whose code is the whole error text, or
 * its prefix followed by ": ", and describe appends that explanation in parentheses. Errors with
 * no matching code keep their own text unchanged.
 */
#include "tool.hpp"

#include <array>
#include <utility>

#include "base/codes.hpp"

namespace vexa::tool {

namespace {

// Rows are searched in order and the first match wins. The array is declared with 27 entries, and
// more rows than that would not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> rules{{
    {catalogPinRequiredOrMismatch, "the catalog's SHA-256 must equal the pin (64 lower-case hexadecimal digits)"},
    {releaseCatalogPinOverrideRefused, "this build accepts only its compiled release catalog"},
    {signatureAndPublicKeyRequired, "a signature needs a public key of 64 hexadecimal digits, and the other way round"},
    {catalogSignatureInvalid,
     "the signature file must hold the 64-byte Ed25519 signature of the catalog's exact bytes"},
    {catalogShapeInvalid, "schema, catalog_id (^[a-z0-9][a-z0-9_-]{0,63}$), version >= 1 and 1 to 64 certificates"},
    {catalogTimeInvalid, "issued_at at most 5 minutes ahead, before expires_at, and expires_at still ahead"},
    {certificateIdOrPinInvalid,
     "each id matches ^[a-z0-9][a-z0-9_-]{0,63}$ and is unique; each certificate appears once"},
    {certificateRoleInvalid, "role must be root or intermediate"},
    {certificateLifecycleInvalid, "lifecycle must be active, retained_legacy or retired"},
    {cleanupRequiresRetirement, "cleanup_allowed may be true only for a retired certificate"},
    {certificateProfileInvalid, "profiles must list standard and/or pqc, each once"},
    {invalidCertificatePath, "a certificate file must be a relative path without \\ or :"},
    {certificatePathEscape, "a certificate file must stay below the catalog's directory"},
    {certificateSymlink, "a certificate file must not be or lie under a symbolic link"},
    {certificatePinMismatch, "the certificate file's SHA-256 must equal its sha256"},
    {certificateParseUnsupportedOrInvalid, "the file must be exactly one X.509 certificate in DER form"},
    {caConstraintsInvalid,
     "a CA certificate with basic constraints CA:TRUE, key usage keyCertSign and no unknown critical extension"},
    {caPublicKeyWeak,
     "a CA key must be RSA of at least 2048 bits, EC on the named curve P-256, P-384 or P-521, Ed25519 or ML-DSA"},
    {activeCaNotCurrent, "an active certificate must be within its validity period now"},
    {mldsaRequiresExplicitPqcProfile, "a certificate with an ML-DSA key may list the pqc profile only"},
    {issuerMissing, "issuer_id must name a certificate of the catalog"},
    {rootNotSelfIssued, "a root names itself as issuer and its subject equals its issuer name"},
    {intermediateIssuerMismatch,
     "an intermediate's issuer name must be the subject of the certificate its issuer_id names"},
    {issuerSignatureInvalid, "the certificate must be signed by its issuer's key with an accepted algorithm"},
    {issuerCycle, "the chain of issuers must end in a root without returning to a certificate"},
    {caPathLengthInvalid, "an issuer's path-length limit must allow the CA certificates below it"},
    {retainedChainUsesRetiredCa, "a certificate that is not retired must not have a retired certificate above it"},
}};

}  // namespace

std::string_view explainRule(std::string_view errorText) {
    for (const auto& [code, text] : rules) {
        // A code matches the whole text, or a prefix followed by ": ". For a code CODE, "CODE" and
        // "CODE: detail" both match, while "CODEX" and "CODE:detail" do not, so a code that begins
        // another code is not mistaken for it.
        if (errorText == code || (errorText.starts_with(code) && errorText.substr(code.size()).starts_with(": "))) {
            return text;
        }
    }
    // With no match, as for system or decoder errors, the result is an empty view, which describe
    // takes to mean there is nothing to add.
    return {};
}

std::string describe(const Error& error) {
    const std::string_view why = explainRule(error.text());
    if (why.empty()) return error.text();
    // For example, "CODE: detail" becomes "CODE: detail (rule text)", with the original text kept
    // whole in front.
    return error.text() + " (" + std::string(why) + ")";
}

}  // namespace vexa::tool
