// X.509 certificates as the installer reads them: one DER certificate parsed
// by OpenSSL, the facts that catalog verification, profile selection,
// observation and the store inventory look at, and the signature check of a
// certificate against its issuer's key.
//
// Everything a reader asks for is worked out once, when the certificate is
// parsed, so a parsed certificate is an immutable value; copies share it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "crypto/mldsa.hpp"

namespace vexa::x509 {

struct X509Deleter {
    void operator()(X509* x) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Public-key algorithm names written into receipts. A key that none of them
// names is written as the decimal OpenSSL NID of its algorithm identifier
// (0 when OpenSSL does not know the identifier at all).
inline constexpr std::string_view keyRSA = "RSA";  // rsaEncryption and id-RSASSA-PSS keys
inline constexpr std::string_view keyDSA = "DSA";
inline constexpr std::string_view keyECDSA = "ECDSA";
inline constexpr std::string_view keyEd25519 = "Ed25519";
inline constexpr std::string_view keyMLDSA = "ML-DSA";

// Signature algorithm names: "SHA256-RSA", "SHA384-RSAPSS", "ECDSA-SHA512",
// "Ed25519", "ML-DSA-65" and so on. An algorithm without a name is written as
// the decimal OpenSSL NID of its identifier (0 when OpenSSL does not know it;
// RSASSA-PSS with a hash other than SHA-256/384/512 is 912, id-RSASSA-PSS).

class Certificate {
public:
    // The DER encodings of the subject and issuer names exactly as written.
    const Bytes& rawSubject() const noexcept { return p_->rawSubject; }
    const Bytes& rawIssuer() const noexcept { return p_->rawIssuer; }
    // The first common name of the subject as UTF-8, empty when there is none.
    const std::string& subjectCommonName() const noexcept { return p_->subjectCommonName; }

    // Validity period, in UTC; valid means notBefore <= t < notAfter.
    const Time& notBefore() const noexcept { return p_->notBefore; }
    const Time& notAfter() const noexcept { return p_->notAfter; }

    // 1, 2 or 3.
    int version() const noexcept { return p_->version; }

    bool hasBasicConstraints() const noexcept { return p_->basicConstraints; }
    bool isCA() const noexcept { return p_->ca; }
    // The pathLenConstraint of basic constraints, when it sets one.
    std::optional<std::int64_t> pathLengthLimit() const noexcept { return p_->pathLength; }

    bool hasKeyUsage() const noexcept { return p_->keyUsage; }
    // Key usage allows keyCertSign; false when there is no key-usage extension.
    bool allowsCertificateSigning() const noexcept { return p_->certSign; }

    // A critical extension that OpenSSL does not process.
    bool hasUnhandledCriticalExtension() const noexcept { return p_->unhandledCritical; }

    const std::string& publicKeyAlgorithm() const noexcept { return p_->publicKeyAlgorithm; }
    // The parameter set of an ML-DSA key; empty for every other key.
    std::optional<mldsa::ParameterSet> mlDsaKey() const noexcept { return p_->mlDsaKey; }
    // The subjectPublicKey bit string's bytes (the raw key for ML-DSA and Ed25519).
    const Bytes& publicKeyBytes() const noexcept { return p_->publicKey; }

    const std::string& signatureAlgorithm() const noexcept { return p_->signatureAlgorithm; }
    // The TBSCertificate exactly as encoded in the certificate.
    const Bytes& tbs() const noexcept { return p_->tbs; }
    // The signatureValue bit string's bytes.
    const Bytes& signature() const noexcept { return p_->signature; }

    // OpenSSL's object, for code that needs OpenSSL itself.
    const X509* openssl() const noexcept { return p_->x509.get(); }

    // What parseCertificate works out once; readers use the accessors above.
    struct Parsed {
        X509Ptr x509;
        Bytes rawSubject;
        Bytes rawIssuer;
        std::string subjectCommonName;
        Time notBefore;
        Time notAfter;
        int version = 0;
        bool basicConstraints = false;
        bool ca = false;
        std::optional<std::int64_t> pathLength;
        bool keyUsage = false;
        bool certSign = false;
        bool unhandledCritical = false;
        std::string publicKeyAlgorithm;
        std::optional<mldsa::ParameterSet> mlDsaKey;
        Bytes publicKey;
        std::string signatureAlgorithm;
        Bytes tbs;
        Bytes signature;
    };

private:
    friend Result<Certificate> parseCertificate(ByteView der);
    explicit Certificate(std::shared_ptr<const Parsed> parsed) noexcept : p_(std::move(parsed)) {}

    std::shared_ptr<const Parsed> p_;
};

// Parses exactly one certificate in DER form: no trailing bytes, no PEM, no
// BER-only encodings anywhere inside (checkCertificateEncoding names the
// rule a refusal breaks), inner and outer signature algorithms equal,
// extensions well-formed and the public key decodable.
Result<Certificate> parseCertificate(ByteView der);

// Checks that `issuer` may issue certificates and that its key made the
// signature on `child`. The issuer must not be a version 3 certificate
// without basic constraints, nor have basic constraints without the CA flag,
// and a key usage it carries must allow certificate signing; its key
// algorithm must be known. Accepted signatures: RSA PKCS #1 v1.5 and RSA-PSS
// with SHA-256/384/512, ECDSA with SHA-256/384/512, Ed25519 and ML-DSA-44/65/87,
// each only with a key of its own kind (ML-DSA: the same parameter set).
// Anything based on MD5 or SHA-1, and DSA, is refused.
Status checkSignature(const Certificate& child, const Certificate& issuer);

}  // namespace vexa::x509
