// The size of a key as its SubjectPublicKeyInfo gives it: hand-made
// encodings for each shape and each refusal, and the keys of certificates
// that OpenSSL made, read through parseCertificate.
#include "crypto/public_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/x509_parse.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa::x509 {
namespace {

using test::KeyType;

// One DER element with a definite length in its shortest form.
Bytes tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else {
        Bytes length;
        for (std::size_t n = contents.size(); n > 0; n >>= 8) length.insert(length.begin(), n & 0xff);
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes rsaEncryption = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01});
const Bytes rsassaPss = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a});
const Bytes ecPublicKey = tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
const Bytes ed25519 = tlv(0x06, {0x2b, 0x65, 0x70});
const Bytes p192 = tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01});
const Bytes p256 = tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
const Bytes p384 = tlv(0x06, {0x2b, 0x81, 0x04, 0x00, 0x22});
const Bytes p521 = tlv(0x06, {0x2b, 0x81, 0x04, 0x00, 0x23});
const Bytes brainpoolP256r1 = tlv(0x06, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07});
const Bytes null = {0x05, 0x00};
const Bytes exponent = tlv(0x02, {0x01, 0x00, 0x01});
const Bytes ecPoint = tlv(0x03, {0x00, 0x04, 0x01, 0x02});

// A modulus of `bits` bits: its top bit set, so DER puts a zero octet in front
// when the top bit is the first of an octet.
Bytes modulus(std::size_t bits) {
    Bytes value((bits + 7) / 8, 0x01);
    const unsigned topBit = static_cast<unsigned>((bits - 1) % 8);
    value[0] = static_cast<std::uint8_t>(1u << topBit);
    if (topBit == 7) value.insert(value.begin(), 0x00);
    return tlv(0x02, value);
}

Bytes spki(const Bytes& algorithm, const Bytes& parameters, const Bytes& key) {
    return tlv(0x30, join({tlv(0x30, join({algorithm, parameters})), key}));
}

// The subjectPublicKey BIT STRING holding an RSAPublicKey made of `elements`.
Bytes rsaKey(const Bytes& elements) { return tlv(0x03, join({{0x00}, tlv(0x30, elements)})); }

std::string describe(const Result<KeySize>& size) {
    if (!size) return size.error().text();
    std::string text = "rsa=" + std::to_string(size->rsaModulusBits);
    if (size->explicitCurve) text += " explicit";
    if (!size->curveIdentifier.empty()) text += " curve=" + size->curveIdentifier;
    if (size->curve != Curve::unknown) text += " " + std::string(termText(size->curve));
    return text;
}

TEST(PublicKey, SizeOfEachShape) {
    struct Case {
        const char* label;
        Bytes spki;
        std::string expected;
    };
    const Case cases[] = {
        // RSA: the modulus length without its sign octet.
        {"rsa 2048", spki(rsaEncryption, null, rsaKey(join({modulus(2048), exponent}))), "rsa=2048"},
        {"rsa 2047", spki(rsaEncryption, null, rsaKey(join({modulus(2047), exponent}))), "rsa=2047"},
        {"rsa 1024", spki(rsaEncryption, null, rsaKey(join({modulus(1024), exponent}))), "rsa=1024"},
        {"rsa 4096", spki(rsaEncryption, null, rsaKey(join({modulus(4096), exponent}))), "rsa=4096"},
        {"rsa 17", spki(rsaEncryption, null, rsaKey(join({modulus(17), exponent}))), "rsa=17"},
        {"rsa-pss key without parameters", spki(rsassaPss, {}, rsaKey(join({modulus(3072), exponent}))), "rsa=3072"},
        {"rsa modulus 1", spki(rsaEncryption, null, rsaKey(join({tlv(0x02, {0x01}), exponent}))), "rsa=1"},
        // EC: the curve by name, or the explicit parameters.
        {"p256", spki(ecPublicKey, p256, ecPoint), "rsa=0 curve=1.2.840.10045.3.1.7 P-256"},
        {"p384", spki(ecPublicKey, p384, ecPoint), "rsa=0 curve=1.3.132.0.34 P-384"},
        {"p521", spki(ecPublicKey, p521, ecPoint), "rsa=0 curve=1.3.132.0.35 P-521"},
        {"p192", spki(ecPublicKey, p192, ecPoint), "rsa=0 curve=1.2.840.10045.3.1.1 P-192"},
        {"brainpool", spki(ecPublicKey, brainpoolP256r1, ecPoint), "rsa=0 curve=1.3.36.3.3.2.8.1.1.7"},
        {"explicit parameters", spki(ecPublicKey, tlv(0x30, join({tlv(0x02, {0x01})})), ecPoint), "rsa=0 explicit"},
        // Keys without a size to read.
        {"ed25519", spki(ed25519, {}, tlv(0x03, Bytes(33, 0x00))), "rsa=0"},
        // Refused.
        {"rsa negative modulus", spki(rsaEncryption, null, rsaKey(join({tlv(0x02, {0x80, 0x01}), exponent}))),
         "RSA modulus not positive"},
        {"rsa zero modulus", spki(rsaEncryption, null, rsaKey(join({tlv(0x02, {0x00}), exponent}))),
         "RSA modulus not positive"},
        {"rsa modulus with a needless zero octet",
         spki(rsaEncryption, null, rsaKey(join({tlv(0x02, {0x00, 0x7f, 0x01}), exponent}))),
         "INTEGER not minimally encoded"},
        {"rsa modulus in long form for a short length",
         spki(rsaEncryption, null, rsaKey(join({{0x02, 0x81, 0x02, 0x7f, 0x01}, exponent}))),
         "length not minimally encoded"},
        {"rsa without an exponent", spki(rsaEncryption, null, rsaKey(modulus(2048))), "missing RSA public exponent"},
        {"rsa with an extra element", spki(rsaEncryption, null, rsaKey(join({modulus(2048), exponent, null}))),
         "bytes left over inside RSAPublicKey"},
        {"rsa key with bytes after it",
         spki(rsaEncryption, null, tlv(0x03, join({{0x00}, tlv(0x30, join({modulus(2048), exponent})), null}))),
         "bytes left over inside subjectPublicKey"},
        {"rsa key with unused bits", spki(rsaEncryption, null, tlv(0x03, {0x01, 0x30, 0x00})),
         "RSA public key is not a whole number of bytes"},
        {"ec with NULL parameters", spki(ecPublicKey, null, ecPoint), "missing EC named curve"},
        {"ec without parameters", spki(ecPublicKey, {}, ecPoint), "missing EC named curve"},
        {"ec with two parameters", spki(ecPublicKey, join({p256, null}), ecPoint),
         "bytes left over inside AlgorithmIdentifier"},
        {"ec curve identifier cut short", spki(ecPublicKey, tlv(0x06, {0x2a, 0x86}), ecPoint),
         "OBJECT IDENTIFIER not minimally encoded or cut short"},
        {"bytes after the key info", join({spki(ed25519, {}, tlv(0x03, {0x00})), null}),
         "bytes left over inside subjectPublicKeyInfo"},
        {"no key", tlv(0x30, tlv(0x30, rsaEncryption)), "missing subjectPublicKey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(readKeySize(c.spki)), c.expected);
    }
}

// Keys as OpenSSL writes them into certificates, read back by parseCertificate.
TEST(PublicKey, CertificateKeysAsOpenSSLWritesThem) {
    struct Case {
        KeyType key;
        std::string expected;
    };
    const Case cases[] = {
        {KeyType::rsa1024, "rsa=1024"},
        {KeyType::rsa2047, "rsa=2047"},
        {KeyType::rsa2048, "rsa=2048"},
        {KeyType::ecdsaP192, "rsa=0 curve=1.2.840.10045.3.1.1 P-192"},
        {KeyType::ecdsaP256, "rsa=0 curve=1.2.840.10045.3.1.7 P-256"},
        {KeyType::ecdsaP521, "rsa=0 curve=1.3.132.0.35 P-521"},
        {KeyType::ecdsaSecp256k1, "rsa=0 curve=1.3.132.0.10"},
        {KeyType::ecdsaP256Explicit, "rsa=0 explicit"},
        {KeyType::ed25519, "rsa=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto cert = parseCertificate(test::makeRoot({.key = c.key}).der);
        ASSERT_TRUE(cert) << cert.error().text();
        EXPECT_EQ(describe(cert->keySize()), c.expected);
    }
}

}  // namespace
}  // namespace vexa::x509
