#include "crypto/x509_verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/openssl_error.hpp"

namespace vexa::x509 {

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
    if (issuer.version() == 3 && !issuer.hasBasicConstraints()) {
        return fail("issuer is a version 3 certificate without basic constraints");
    }
    if (issuer.hasBasicConstraints() && !issuer.isCA()) return fail("issuer's basic constraints do not mark a CA");
    if (issuer.hasKeyUsage() && !issuer.allowsCertificateSigning()) {
        return fail("issuer's key usage does not allow certificate signing");
    }
    if (issuer.keyAlgorithm() == KeyAlgorithm::unknown) {
        return fail("issuer's public-key algorithm " + issuer.publicKeyAlgorithm() + " is not supported");
    }
    return {};
}

// One EVP_DigestVerify over the TBSCertificate; `configure` sets padding for RSA.
template <class Configure>
Status evpVerify(const Certificate& child, const Certificate& issuer, const EVP_MD* md, Configure configure) {
    EVP_PKEY* key = issuer.evpPublicKey();
    if (key == nullptr) return fail("issuer's public key cannot be decoded");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1 || !configure(pctx)) {
        return fail("cannot verify with the issuer's key: " + opensslReason("setup failed"));
    }
    const Bytes& tbs = child.tbs();
    const Bytes& sig = child.signature();
    const int verified = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size());
    ERR_clear_error();
    if (verified != 1) return fail("signature does not verify with the issuer's key");
    return {};
}

const EVP_MD* digestOf(SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::sha256Rsa:
        case SignatureAlgorithm::ecdsaSha256: return EVP_sha256();
        case SignatureAlgorithm::sha384Rsa:
        case SignatureAlgorithm::ecdsaSha384: return EVP_sha384();
        case SignatureAlgorithm::sha512Rsa:
        case SignatureAlgorithm::ecdsaSha512: return EVP_sha512();
        default: return nullptr;
    }
}

Status mismatch(std::string_view signature, std::string_view key) {
    return fail("signature algorithm " + std::string(signature) + " does not fit the issuer's " + std::string(key) +
                " key");
}

Status unsupportedPss(const Certificate& child) {
    const auto pss = pssParameters(child);
    if (pss && (pss->hash == EVP_sha1() || pss->mgf1Hash == EVP_sha1())) {
        return fail("signature algorithm RSASSA-PSS with SHA-1 is refused");
    }
    return fail("signature algorithm RSASSA-PSS with these parameters is not supported");
}

}  // namespace

Status checkSignature(const Certificate& child, const Certificate& issuer) {
    if (auto rules = checkIssuerRules(issuer); !rules) return rules;

    const SignatureAlgorithm algorithm = child.signatureAlgorithmID();
    const std::string& name = child.signatureAlgorithm();
    const std::string& key = issuer.publicKeyAlgorithm();
    if (refusedSignature(algorithm)) return fail("signature algorithm " + name + " is refused");
    if (child.signatureUnusedBits() != 0) return fail("signature is not a whole number of bytes");

    switch (algorithm) {
        case SignatureAlgorithm::mlDsa44:
        case SignatureAlgorithm::mlDsa65:
        case SignatureAlgorithm::mlDsa87: {
            if (issuer.keyAlgorithm() != KeyAlgorithm::mlDsa) return mismatch(name, key);
            const auto keySet = issuer.mlDsaKey();
            if (!keySet) return mismatch(name, key);
            if (mlDsaSignature(*keySet) != algorithm) return mismatch(name, mlDsaName(*keySet));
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
            return evpVerify(child, issuer, digestOf(algorithm), [](EVP_PKEY_CTX*) { return true; });
        case SignatureAlgorithm::sha256RsaPss:
        case SignatureAlgorithm::sha384RsaPss:
        case SignatureAlgorithm::sha512RsaPss: {
            if (issuer.keyAlgorithm() != KeyAlgorithm::rsa) return mismatch(name, key);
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
            return evpVerify(child, issuer, digestOf(algorithm), [](EVP_PKEY_CTX* pctx) {
                return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
            });
        case SignatureAlgorithm::rsaPssOther: return unsupportedPss(child);
        case SignatureAlgorithm::unknown:
        case SignatureAlgorithm::md5Rsa:
        case SignatureAlgorithm::sha1Rsa:
        case SignatureAlgorithm::dsaSha1:
        case SignatureAlgorithm::dsaSha256:
        case SignatureAlgorithm::ecdsaSha1: break;
    }
    return fail("signature algorithm " + name + " is not supported");
}

}  // namespace vexa::x509
