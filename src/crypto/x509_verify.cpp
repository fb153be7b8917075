/*
 * Checks a child certificate's signature against its issuer's key and the issuer's right to sign
 * at all. checkSignature applies the issuer rules, refuses MD5, SHA-1 and DSA and any signature
 * with unused bits, then switches on the child's signature algorithm. ML-DSA goes to mldsa::verify
 * over the raw key bytes. Ed25519 and RSA-PSS run a fresh EVP_DigestVerify each time. RSA PKCS #1
 * v1.5 and ECDSA hash the TBSCertificate here and pass the digest to Certificate::verifiesDigest,
 * which keeps one verification context per algorithm in the issuer's shared parsed state, guarded
 * by its mutex.
 */
#include "crypto/x509_verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/openssl_error.hpp"

namespace vexa::x509 {

void VerifyContextDeleter::operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }

namespace {

// Refused whatever the key: MD5, SHA-1 and DSA.
constexpr bool refusedSignature(SignatureAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case SignatureAlgorithm::md5Rsa:
        case SignatureAlgorithm::sha1Rsa:
        case SignatureAlgorithm::dsaSha1:
        case SignatureAlgorithm::dsaSha256:
        case SignatureAlgorithm::ecdsaSha1: return true;
        default: return false;
    }
}

Status checkIssuerRules(const Certificate& issuer) {
    // Only a version 3 issuer must carry basic constraints; a version 1 or 2 issuer without them
    // passes this check.
    if (issuer.version() == 3 && !issuer.hasBasicConstraints()) {
        return fail("issuer is a version 3 certificate without basic constraints");
    }
    if (issuer.hasBasicConstraints() && !issuer.isCA()) return fail("issuer's basic constraints do not mark a CA");
    // An issuer with no key-usage extension passes; one with the extension must allow keyCertSign.
    if (issuer.hasKeyUsage() && !issuer.allowsCertificateSigning()) {
        return fail("issuer's key usage does not allow certificate signing");
    }
    // Refused here, so the dispatch below never meets an unknown issuer key; the message names it
    // by its decimal NID.
    if (issuer.keyAlgorithm() == KeyAlgorithm::unknown) {
        return fail("issuer's public-key algorithm " + issuer.publicKeyAlgorithm() + " is not supported");
    }
    return {};
}

// One EVP_DigestVerify over the TBSCertificate; `configure` sets padding for RSA.
template <class Configure>
Status evpVerify(const Certificate& child, const Certificate& issuer, const EVP_MD* md, Configure configure) {
    // By now unknown keys are refused and key kinds are matched, so a null key here means the key
    // could not be built.
    EVP_PKEY* key = issuer.evpPublicKey();
    if (key == nullptr) return fail("issuer's public key cannot be decoded");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // configure runs on the key context that EVP_DigestVerifyInit creates and ctx owns, so padding
    // is set after initialisation; md is null for Ed25519, which takes no separate digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1 || !configure(pctx)) {
        return fail("cannot verify with the issuer's key: " + opensslReason("setup failed"));
    }
    const Bytes& tbs = child.tbs();
    const Bytes& sig = child.signature();
    // A one-shot call, which Ed25519 needs; RSA-PSS goes the same way.
    const int verified = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size());
    // Clears whatever a failed check left queued, so a later opensslReason reports nothing stale.
    ERR_clear_error();
    if (verified != 1) return fail("signature does not verify with the issuer's key");
    return {};
}

// The digest of an RSA PKCS #1 v1.5 or ECDSA signature algorithm, fetched
// once for the process (an implicit fetch would look it up on every use).
const EVP_MD* digestOf(SignatureAlgorithm algorithm) {
    // A function-local static, so the three fetches happen once even with concurrent callers; a
    // failed fetch leaves null, which the caller reports as a set-up failure.
    static const std::array<EVP_MD*, 3> digests = {EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
                                                   EVP_MD_fetch(nullptr, "SHA2-384", nullptr),
                                                   EVP_MD_fetch(nullptr, "SHA2-512", nullptr)};
    // RSA and ECDSA share each hash; every other algorithm, PSS and Ed25519 included, gets null.
    switch (algorithm) {
        case SignatureAlgorithm::sha256Rsa:
        case SignatureAlgorithm::ecdsaSha256: return digests[0];
        case SignatureAlgorithm::sha384Rsa:
        case SignatureAlgorithm::ecdsaSha384: return digests[1];
        case SignatureAlgorithm::sha512Rsa:
        case SignatureAlgorithm::ecdsaSha512: return digests[2];
        default: return nullptr;
    }
}

bool isRsa(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::sha256Rsa || algorithm == SignatureAlgorithm::sha384Rsa ||
           algorithm == SignatureAlgorithm::sha512Rsa;
}

// RSA PKCS #1 v1.5 or ECDSA over the TBSCertificate's digest, through the
// issuer's kept verification context.
Status digestVerify(const Certificate& child, const Certificate& issuer, SignatureAlgorithm algorithm) {
    // Checked before hashing, since verifiesDigest builds its context from this key and would
    // otherwise fail with only an OpenSSL reason.
    if (issuer.evpPublicKey() == nullptr) return fail("issuer's public key cannot be decoded");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const Bytes& tbs = child.tbs();
    const EVP_MD* md = digestOf(algorithm);
    // length comes back as 32, 48 or 64 bytes for SHA-256, SHA-384 or SHA-512.
    if (md == nullptr || EVP_Digest(tbs.data(), tbs.size(), digest.data(), &length, md, nullptr) != 1) {
        return fail("cannot verify with the issuer's key: " + opensslReason("setup failed"));
    }
    // An error means the check could not be set up; false means the signature is wrong; each gets
    // its own message.
    const auto verified = issuer.verifiesDigest(algorithm, ByteView(digest.data(), length), child.signature());
    if (!verified) return fail("cannot verify with the issuer's key: " + verified.error().text());
    if (!*verified) return fail("signature does not verify with the issuer's key");
    return {};
}

Status mismatch(std::string_view signature, std::string_view key) {
    return fail("signature algorithm " + std::string(signature) + " does not fit the issuer's " + std::string(key) +
                " key");
}

Status unsupportedPss(const Certificate& child) {
    const auto pss = pssParameters(child);
    // SHA-1 in either the message hash or the MGF1 hash gets the refusal; anything else,
    // unreadable parameters included, is merely unsupported.
    if (pss && (pss->hash == EVP_sha1() || pss->mgf1Hash == EVP_sha1())) {
        return fail("signature algorithm RSASSA-PSS with SHA-1 is refused");
    }
    return fail("signature algorithm RSASSA-PSS with these parameters is not supported");
}

}  // namespace

Status checkSignature(const Certificate& child, const Certificate& issuer) {
    // The issuer rules come first, so an unfit issuer is reported even when the algorithm would
    // also be refused.
    if (auto rules = checkIssuerRules(issuer); !rules) return rules;

    const SignatureAlgorithm algorithm = child.signatureAlgorithmID();
    const std::string& name = child.signatureAlgorithm();
    const std::string& key = issuer.publicKeyAlgorithm();
    if (refusedSignature(algorithm)) return fail("signature algorithm " + name + " is refused");
    // The signature is used as whole bytes, so a bit string that ends mid-byte cannot be checked.
    if (child.signatureUnusedBits() != 0) return fail("signature is not a whole number of bytes");

    switch (algorithm) {
        case SignatureAlgorithm::mlDsa44:
        case SignatureAlgorithm::mlDsa65:
        case SignatureAlgorithm::mlDsa87: {
            if (issuer.keyAlgorithm() != KeyAlgorithm::mlDsa) return mismatch(name, key);
            const auto keySet = issuer.mlDsaKey();
            if (!keySet) return mismatch(name, key);
            // A set mismatch names the key's own set, e.g. an ML-DSA-65 signature against an
            // ML-DSA-44 key reports "ML-DSA-44" rather than "ML-DSA".
            if (mlDsaSignature(*keySet) != algorithm) return mismatch(name, mlDsaName(*keySet));
            // ML-DSA signs the TBSCertificate itself, not a digest of it.
            if (!mldsa::verify(*keySet, issuer.publicKeyBytes(), child.tbs(), {}, child.signature())) {
                return fail("signature does not verify with the issuer's key");
            }
            return {};
        }
        case SignatureAlgorithm::ed25519:
            if (issuer.keyAlgorithm() != KeyAlgorithm::ed25519) return mismatch(name, key);
            return evpVerify(child, issuer, nullptr, [](EVP_PKEY_CTX*) { return true; });
        case SignatureAlgorithm::ecdsaSha256:
        case SignatureAlgorithm::ecdsaSha384:
        case SignatureAlgorithm::ecdsaSha512:
            if (issuer.keyAlgorithm() != KeyAlgorithm::ecdsa) return mismatch(name, key);
            return digestVerify(child, issuer, algorithm);
        case SignatureAlgorithm::sha256RsaPss:
        case SignatureAlgorithm::sha384RsaPss:
        case SignatureAlgorithm::sha512RsaPss: {
            if (issuer.keyAlgorithm() != KeyAlgorithm::rsa) return mismatch(name, key);
            // The algorithm ID names only the message hash; the MGF1 hash and salt length come
            // from the parameters, and unreadable parameters are reported as unsupported.
            const auto pss = pssParameters(child);
            if (!pss) return unsupportedPss(child);
            return evpVerify(child, issuer, pss->hash, [&](EVP_PKEY_CTX* pctx) {
                return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, pss->mgf1Hash) == 1 &&
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss->saltLength) == 1;
            });
        }
        case SignatureAlgorithm::sha256Rsa:
        case SignatureAlgorithm::sha384Rsa:
        case SignatureAlgorithm::sha512Rsa:
            if (issuer.keyAlgorithm() != KeyAlgorithm::rsa) return mismatch(name, key);
            return digestVerify(child, issuer, algorithm);
        // A PSS hash outside SHA-256/384/512; unsupportedPss still singles out SHA-1.
        case SignatureAlgorithm::rsaPssOther: return unsupportedPss(child);
        // Of these, only unknown arrives here; the others were refused above.
        case SignatureAlgorithm::unknown:
        case SignatureAlgorithm::md5Rsa:
        case SignatureAlgorithm::sha1Rsa:
        case SignatureAlgorithm::dsaSha1:
        case SignatureAlgorithm::dsaSha256:
        case SignatureAlgorithm::ecdsaSha1: break;
    }
    return fail("signature algorithm " + name + " is not supported");
}

Result<bool> Certificate::verifiesDigest(SignatureAlgorithm algorithm, ByteView digest, ByteView signature) const {
    // Held across lookup, set-up and the check, so one context serves one check at a time and the
    // vector is never grown concurrently; copies of a certificate share this lock with their
    // contexts.
    const std::scoped_lock inUse(p_->verifiersInUse);
    auto& kept = p_->verifiers;
    // One entry per algorithm checked with this key, searched linearly.
    auto found = std::ranges::find(kept, algorithm, &std::pair<SignatureAlgorithm, VerifyContextPtr>::first);
    if (found == kept.end()) {
        // The digest first, then the padding, in the order a digest-and-verify
        // set-up makes them.
        VerifyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, evpPublicKey(), nullptr));
        // On any set-up failure nothing is kept, so the next call tries the set-up again.
        if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), digestOf(algorithm)) != 1 ||
            (isRsa(algorithm) && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)) {
            return fail(opensslReason("setup failed"));
        }
        found = kept.emplace(kept.end(), algorithm, std::move(context));
    }
    const int verified =
        EVP_PKEY_verify(found->second.get(), signature.data(), signature.size(), digest.data(), digest.size());
    ERR_clear_error();
    // Both 0 (a wrong signature) and a negative result (an error) count as not verified.
    return verified == 1;
}

}  // namespace vexa::x509
