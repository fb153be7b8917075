// X.509 certificates as the installer reads them: one DER certificate, and
// the facts that catalog verification, profile selection, observation and
// the store inventory look at. The check of a certificate's signature
// against its issuer's key is in x509_verify.hpp.
//
// The strict DER walk (x509_der.hpp) frames the certificate; OpenSSL's own
// decoders read the names, times, algorithm identifiers and extensions; the
// public key is built from its parts. Everything a reader asks for is worked
// out once, when the certificate is parsed, so a parsed certificate is an
// immutable value; copies share it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "crypto/mldsa.hpp"
#include "crypto/public_key.hpp"

namespace vexa::x509 {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct VerifyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const noexcept;
};
using VerifyContextPtr = std::unique_ptr<EVP_PKEY_CTX, VerifyContextDeleter>;

// The RSASSA-PSS parameters of a certificate's signature with their defaults
// applied (RFC 4055: SHA-1, MGF1 with SHA-1, salt 20, trailer 1).
struct PssParameters {
    const EVP_MD* hash = nullptr;
    const EVP_MD* mgf1Hash = nullptr;
    int saltLength = 0;
};

// Public-key algorithm names written into receipts. A key that none of them
// names is written as the decimal OpenSSL NID of its algorithm identifier
// (0 when OpenSSL does not know the identifier at all).
inline constexpr std::string_view keyRSA = "RSA";  // rsaEncryption and id-RSASSA-PSS keys
inline constexpr std::string_view keyDSA = "DSA";
inline constexpr std::string_view keyECDSA = "ECDSA";
inline constexpr std::string_view keyEd25519 = "Ed25519";
inline constexpr std::string_view keyMLDSA = "ML-DSA";

// The public-key algorithms the installer tells apart; every other key is
// unknown (and named by its NID, as above).
enum class KeyAlgorithm : std::uint8_t { unknown, rsa, dsa, ecdsa, ed25519, mlDsa };
constexpr std::array<Term<KeyAlgorithm>, 5> terms(KeyAlgorithm) {
    return {{{KeyAlgorithm::rsa, keyRSA},
             {KeyAlgorithm::dsa, keyDSA},
             {KeyAlgorithm::ecdsa, keyECDSA},
             {KeyAlgorithm::ed25519, keyEd25519},
             {KeyAlgorithm::mlDsa, keyMLDSA}}};
}

// The signature algorithms the installer tells apart, each read once from
// the certificate's algorithm identifier (RSASSA-PSS also from its
// parameters); the signature check switches on this value. Their names,
// written into receipts: "SHA256-RSA", "SHA384-RSAPSS", "ECDSA-SHA512",
// "Ed25519", "ML-DSA-65" and so on. An algorithm without a name (unknown, or
// RSASSA-PSS with a hash other than SHA-256/384/512: rsaPssOther) is written
// as the decimal OpenSSL NID of its identifier (0 when OpenSSL does not know
// it; id-RSASSA-PSS is 912).
enum class SignatureAlgorithm : std::uint8_t {
    unknown,
    md5Rsa,
    sha1Rsa,
    sha256Rsa,
    sha384Rsa,
    sha512Rsa,
    dsaSha1,
    dsaSha256,
    ecdsaSha1,
    ecdsaSha256,
    ecdsaSha384,
    ecdsaSha512,
    sha256RsaPss,
    sha384RsaPss,
    sha512RsaPss,
    rsaPssOther,
    ed25519,
    mlDsa44,
    mlDsa65,
    mlDsa87,
};
constexpr std::array<Term<SignatureAlgorithm>, 18> terms(SignatureAlgorithm) {
    using S = SignatureAlgorithm;
    return {{{S::md5Rsa, "MD5-RSA"},
             {S::sha1Rsa, "SHA1-RSA"},
             {S::sha256Rsa, "SHA256-RSA"},
             {S::sha384Rsa, "SHA384-RSA"},
             {S::sha512Rsa, "SHA512-RSA"},
             {S::dsaSha1, "DSA-SHA1"},
             {S::dsaSha256, "DSA-SHA256"},
             {S::ecdsaSha1, "ECDSA-SHA1"},
             {S::ecdsaSha256, "ECDSA-SHA256"},
             {S::ecdsaSha384, "ECDSA-SHA384"},
             {S::ecdsaSha512, "ECDSA-SHA512"},
             {S::sha256RsaPss, "SHA256-RSAPSS"},
             {S::sha384RsaPss, "SHA384-RSAPSS"},
             {S::sha512RsaPss, "SHA512-RSAPSS"},
             {S::ed25519, "Ed25519"},
             {S::mlDsa44, "ML-DSA-44"},
             {S::mlDsa65, "ML-DSA-65"},
             {S::mlDsa87, "ML-DSA-87"}}};
}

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

    // The key algorithm's name as receipts write it, and the algorithm itself.
    const std::string& publicKeyAlgorithm() const noexcept { return p_->publicKeyAlgorithm; }
    KeyAlgorithm keyAlgorithm() const noexcept { return p_->keyAlgorithm; }
    // The parameter set of an ML-DSA key; empty for every other key.
    std::optional<mldsa::ParameterSet> mlDsaKey() const noexcept { return p_->mlDsaKey; }
    // The RSA modulus length or the EC curve, as the key's own DER gives them.
    const KeySize& keySize() const noexcept { return p_->keySize; }
    // The subjectPublicKey bit string's bytes (the raw key for ML-DSA and Ed25519).
    const Bytes& publicKeyBytes() const noexcept { return p_->publicKey; }

    // The signature algorithm's name as receipts write it, and the algorithm itself.
    const std::string& signatureAlgorithm() const noexcept { return p_->signatureAlgorithm; }
    SignatureAlgorithm signatureAlgorithmID() const noexcept { return p_->signatureAlgorithmID; }
    // The TBSCertificate exactly as encoded in the certificate.
    const Bytes& tbs() const noexcept { return p_->tbs; }
    // The signatureValue bit string's bytes, and how many bits of its last
    // byte are unused.
    const Bytes& signature() const noexcept { return p_->signature; }
    unsigned signatureUnusedBits() const noexcept { return p_->signatureUnusedBits; }

    // The public key as OpenSSL holds it, for the signature check; null for
    // ML-DSA keys and keys of an unknown algorithm. Keys of the common kinds
    // are made on first use, since most certificates never sign anything the
    // installer checks. (OpenSSL takes keys as non-const even to verify with
    // them; nothing changes it.)
    EVP_PKEY* evpPublicKey() const;

    // Whether this certificate's key made `signature` over `digest` (the
    // digest of the signed data) by `algorithm`: RSA PKCS #1 v1.5 or ECDSA,
    // with SHA-256, SHA-384 or SHA-512; an error when OpenSSL cannot set the
    // check up. The context of each algorithm is set up on first use and then
    // kept: OpenSSL looks an algorithm's implementation up every time a
    // context is set up, which costs about as much as checking a P-256
    // signature. Defined with the signature checks, in x509_verify.cpp.
    Result<bool> verifiesDigest(SignatureAlgorithm algorithm, ByteView digest, ByteView signature) const;

    // What parseCertificate works out once; readers use the accessors above.
    struct Parsed {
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
        KeyAlgorithm keyAlgorithm = KeyAlgorithm::unknown;
        std::optional<mldsa::ParameterSet> mlDsaKey;
        KeySize keySize;
        Bytes publicKey;
        // How the key is made: by OpenSSL's decoder when the certificate is
        // parsed, or from publicKey's parts on first use.
        enum class KeyParts : std::uint8_t { none, rsa, ecP256, ecP384, ecP521, ed25519 };
        KeyParts keyParts = KeyParts::none;
        mutable std::once_flag keyMade;
        mutable KeyPtr key;
        // The verification contexts verifiesDigest keeps, one per algorithm;
        // a context is used by one check at a time.
        mutable std::mutex verifiersInUse;
        mutable std::vector<std::pair<SignatureAlgorithm, VerifyContextPtr>> verifiers;
        std::string signatureAlgorithm;
        SignatureAlgorithm signatureAlgorithmID = SignatureAlgorithm::unknown;
        std::optional<PssParameters> pss;
        Bytes tbs;
        Bytes signature;
        unsigned signatureUnusedBits = 0;
    };

private:
    friend Result<Certificate> parseCertificate(ByteView der);
    friend std::optional<PssParameters> pssParameters(const Certificate& certificate);
    explicit Certificate(std::shared_ptr<const Parsed> parsed) noexcept : p_(std::move(parsed)) {}

    std::shared_ptr<const Parsed> p_;
};

// Parses exactly one certificate in DER form: no trailing bytes, no PEM, no
// BER-only encodings anywhere inside (checkCertificateEncoding names the
// rule a refusal breaks), inner and outer signature algorithms equal,
// extensions well-formed and the public key decodable (an RSA or EC key
// also by readKeySize).
Result<Certificate> parseCertificate(ByteView der);

// The signature algorithm of ML-DSA certificates signed with a key of `set`,
// and the set's name ("ML-DSA-65").
SignatureAlgorithm mlDsaSignature(mldsa::ParameterSet set) noexcept;
std::string_view mlDsaName(mldsa::ParameterSet set) noexcept;

// The RSASSA-PSS parameters of a certificate's signature (see PssParameters);
// empty when the signature has none or they cannot be read.
std::optional<PssParameters> pssParameters(const Certificate& certificate);

}  // namespace vexa::x509
