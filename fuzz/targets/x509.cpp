// Certificate parsing and the checks the catalog and the store inventory make
// on a parsed certificate: the strict encoding, every fact read from it, the
// issuer checks and signature verification against its own key (a root is
// checked that way), and the PEM form the store writes.
#include <algorithm>
#include <string>

#include "crypto/pem.hpp"
#include "crypto/x509_der.hpp"
#include "crypto/x509_verify.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vexa::ByteView der = vexa::fuzz::asBytes(data, size);
    const vexa::Status strict = vexa::x509::checkCertificateEncoding(der);
    vexa::Result<vexa::x509::Certificate> parsed = vexa::x509::parseCertificate(der);
    if (!parsed) return 0;
    // Nothing the strict walk refuses is ever accepted as a certificate.
    FUZZ_CHECK(strict.has_value());

    const vexa::x509::Certificate& cert = *parsed;
    FUZZ_CHECK(cert.version() >= 1 && cert.version() <= 3);
    FUZZ_CHECK(!cert.rawSubject().empty());
    FUZZ_CHECK(!cert.rawIssuer().empty());
    FUZZ_CHECK(!cert.tbs().empty() && cert.tbs().size() < der.size());
    FUZZ_CHECK(!cert.publicKeyAlgorithm().empty());
    FUZZ_CHECK(!cert.signatureAlgorithm().empty());
    if (cert.pathLengthLimit()) FUZZ_CHECK(cert.hasBasicConstraints() && *cert.pathLengthLimit() >= 0);
    if (cert.allowsCertificateSigning()) FUZZ_CHECK(cert.hasKeyUsage());
    if (cert.mlDsaKey()) FUZZ_CHECK(cert.publicKeyAlgorithm() == vexa::x509::keyMLDSA);
    // The key's own DER and OpenSSL's reading of its algorithm agree.
    const vexa::x509::KeySize& keySize = cert.keySize();
    const bool rsa = cert.keyAlgorithm() == vexa::x509::KeyAlgorithm::rsa;
    const bool ec = cert.keyAlgorithm() == vexa::x509::KeyAlgorithm::ecdsa;
    FUZZ_CHECK(rsa == (keySize.rsaModulusBits > 0));
    FUZZ_CHECK(ec == (keySize.explicitCurve || !keySize.curveIdentifier.empty()));
    FUZZ_CHECK(!(keySize.explicitCurve && !keySize.curveIdentifier.empty()));
    (void)cert.subjectCommonName();
    (void)cert.hasUnhandledCriticalExtension();
    (void)vexa::x509::checkSignature(cert, cert);

    // What the store writes decodes back to the same certificate bytes.
    const std::string pem = vexa::encodeCertificatePem(der);
    const std::optional<vexa::PemDecoded> block =
        vexa::decodePem(vexa::ByteView{reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()});
    FUZZ_CHECK(block.has_value());
    FUZZ_CHECK(vexa::ByteView{block->Block.Data}.size() == der.size());
    FUZZ_CHECK(std::equal(der.begin(), der.end(), block->Block.Data.begin()));
    return 0;
}
