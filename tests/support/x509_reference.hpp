// The OpenSSL-based reading of certificates the installer used before its own
// framing: d2i_X509 parses the whole certificate, OpenSSL's extension cache
// reads the extensions and its decoder framework builds the public key, whose
// EVP_PKEY then checks signatures. Kept as it stood, but for one fault (see
// pssParameters in the .cpp), as the oracle of the differential tests
// (tests/crypto/x509_differential_test.cpp and the x509_differential fuzz
// target): for every input the installer's parseCertificate must refuse
// with the same text, or read the same facts, and its checkSignature must
// reach the same outcome.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/mldsa.hpp"
#include "crypto/public_key.hpp"
#include "crypto/x509_parse.hpp"

namespace vexa::test::reference {

// Everything a reader can learn from a parsed certificate: one field per
// accessor of x509::Certificate, and the RSASSA-PSS parameters of its
// signature. Two readings agree when their facts are equal.
struct CertificateFacts {
    Bytes rawSubject;
    Bytes rawIssuer;
    std::string subjectCommonName;
    Time notBefore;
    Time notAfter;
    int version = 0;
    bool hasBasicConstraints = false;
    bool isCA = false;
    std::optional<std::int64_t> pathLengthLimit;
    bool hasKeyUsage = false;
    bool allowsCertificateSigning = false;
    bool hasUnhandledCriticalExtension = false;
    std::string publicKeyAlgorithm;
    x509::KeyAlgorithm keyAlgorithm = x509::KeyAlgorithm::unknown;
    std::optional<mldsa::ParameterSet> mlDsaKey;
    std::size_t rsaModulusBits = 0;
    bool explicitCurve = false;
    std::string curveIdentifier;
    x509::Curve curve = x509::Curve::unknown;
    Bytes publicKeyBytes;
    std::string signatureAlgorithm;
    x509::SignatureAlgorithm signatureAlgorithmID = x509::SignatureAlgorithm::unknown;
    Bytes tbs;
    Bytes signature;
    // The digests are OpenSSL's static objects (EVP_sha256() and so on), so
    // equal pointers mean the same digest, as the signature check compares them.
    bool hasPssParameters = false;
    const EVP_MD* pssHash = nullptr;
    const EVP_MD* pssMgf1Hash = nullptr;
    int pssSaltLength = 0;

    bool operator==(const CertificateFacts&) const = default;
};

// The facts one per line ("notAfter: 2030-01-01T00:00:00Z"), byte fields in
// hexadecimal, for the message of a failed comparison.
std::string describe(const CertificateFacts& facts);
// The lines of `describe` that differ between two readings.
std::string differences(const CertificateFacts& expected, const CertificateFacts& actual);

// A certificate as the old reading parsed it: OpenSSL's object and the facts
// worked out from it, behind the accessors x509::Certificate has.
class Certificate {
public:
    const Bytes& rawSubject() const noexcept { return p_->rawSubject; }
    const Bytes& rawIssuer() const noexcept { return p_->rawIssuer; }
    const std::string& subjectCommonName() const noexcept { return p_->subjectCommonName; }
    const Time& notBefore() const noexcept { return p_->notBefore; }
    const Time& notAfter() const noexcept { return p_->notAfter; }
    int version() const noexcept { return p_->version; }
    bool hasBasicConstraints() const noexcept { return p_->basicConstraints; }
    bool isCA() const noexcept { return p_->ca; }
    std::optional<std::int64_t> pathLengthLimit() const noexcept { return p_->pathLength; }
    bool hasKeyUsage() const noexcept { return p_->keyUsage; }
    bool allowsCertificateSigning() const noexcept { return p_->certSign; }
    bool hasUnhandledCriticalExtension() const noexcept { return p_->unhandledCritical; }
    const std::string& publicKeyAlgorithm() const noexcept { return p_->publicKeyAlgorithm; }
    x509::KeyAlgorithm keyAlgorithm() const noexcept { return p_->keyAlgorithm; }
    std::optional<mldsa::ParameterSet> mlDsaKey() const noexcept { return p_->mlDsaKey; }
    const x509::KeySize& keySize() const noexcept { return p_->keySize; }
    const Bytes& publicKeyBytes() const noexcept { return p_->publicKey; }
    const std::string& signatureAlgorithm() const noexcept { return p_->signatureAlgorithm; }
    x509::SignatureAlgorithm signatureAlgorithmID() const noexcept { return p_->signatureAlgorithmID; }
    const Bytes& tbs() const noexcept { return p_->tbs; }
    const Bytes& signature() const noexcept { return p_->signature; }

    const X509* openssl() const noexcept { return p_->x509.get(); }

    struct Parsed {
        std::shared_ptr<X509> x509;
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
        x509::KeyAlgorithm keyAlgorithm = x509::KeyAlgorithm::unknown;
        std::optional<mldsa::ParameterSet> mlDsaKey;
        x509::KeySize keySize;
        Bytes publicKey;
        std::string signatureAlgorithm;
        x509::SignatureAlgorithm signatureAlgorithmID = x509::SignatureAlgorithm::unknown;
        Bytes tbs;
        Bytes signature;
    };

private:
    friend Result<Certificate> parseCertificate(ByteView der);
    explicit Certificate(std::shared_ptr<const Parsed> parsed) noexcept : p_(std::move(parsed)) {}

    std::shared_ptr<const Parsed> p_;
};

// The old checkCertificateEncoding (the strict DER walk; `publicKeyInfo`
// receives the SubjectPublicKeyInfo element), parseCertificate,
// pssParameters and checkSignature.
Status checkCertificateEncoding(ByteView der, ByteView* publicKeyInfo = nullptr);
Result<Certificate> parseCertificate(ByteView der);
std::optional<x509::PssParameters> pssParameters(const Certificate& certificate);
Status checkSignature(const Certificate& child, const Certificate& issuer);

// The facts of either reading, through its accessors alone.
CertificateFacts factsOf(const Certificate& certificate);
CertificateFacts factsOf(const x509::Certificate& certificate);

}  // namespace vexa::test::reference
