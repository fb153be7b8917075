/*
 * Tests the installer's reading of certificates and its signature check, mostly on certificates
 * made by the test builder, which gives both an OpenSSL object and its DER bytes. Each test parses
 * the DER with parseCertificate, then checks the accessors and the result of checkSignature,
 * matching refusal texts in full except for malformed input, where only the prefix counts. A few
 * helpers edit the builder's OpenSSL object and encode it again, to make inputs the builder cannot
 * write directly. Parameterized suites cover accepted and refused algorithms; tables cover issuer
 * rules, flags, names and times; the ML-DSA tests use committed vectors and fixtures.
 */
#include "crypto/x509_verify.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <optional>

#include "crypto/pem.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa::x509 {
namespace {

using test::readBytes;

using test::CertSpec;
using test::Hash;
using test::KeyType;
using test::TestCert;

// Throws with the parser's own text, so a test whose input fails to parse stops with the reason
// rather than on a later accessor.
Certificate parsed(const Bytes& der) {
    auto cert = parseCertificate(der);
    if (!cert) throw std::runtime_error("parse failed: " + cert.error().text());
    return *cert;
}

// Only the first PEM block of the file is used; any later blocks are ignored.
Bytes pemFileToDer(const std::string& path) {
    const Bytes text = readBytes(path);
    auto block = decodePem(text);
    if (!block) throw std::runtime_error("no PEM block in " + path);
    return block->Block.Data;
}

// With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied out and
// the buffer is freed with OPENSSL_free.
Bytes encode(X509* x) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    if (length <= 0) throw std::runtime_error("i2d_X509");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Rewrites the signature algorithm identifier of a built certificate, inside
// the signed part and outside, and re-encodes it. The signature is left as it
// was, so only checks that come before verification can pass.
Bytes withSignatureOid(const TestCert& cert, const char* oid) {
    X509* x = cert.x509.get();
    // The const_cast lets both identifiers be replaced in place, so the builder's X509 object is
    // changed for good and should not be relied on afterwards.
    auto* inner = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x));
    const X509_ALGOR* outerConst = nullptr;
    X509_get0_signature(nullptr, &outerConst, x);
    auto* outer = const_cast<X509_ALGOR*>(outerConst);
    // Both copies get the same OID with a NULL parameter, so the parser's check that inner and
    // outer identifiers agree passes and the case reaches checkSignature. The 1 makes OBJ_txt2obj
    // accept only the dotted numeric form.
    X509_ALGOR_set0(inner, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(outer, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr);
    unsigned char* tbs = nullptr;
    const int tbsLength = i2d_re_X509_tbs(x, &tbs);  // marks the cached encoding stale
    OPENSSL_free(tbs);
    if (tbsLength <= 0) throw std::runtime_error("i2d_re_X509_tbs");
    return encode(x);
}

// All times in these tests are whole Unix seconds; negative values are before 1970.
Time at(std::int64_t unixSeconds) { return Time::fromUnix(unixSeconds); }

// --- algorithms ------------------------------------------------------------------

struct AlgorithmCase {
    // The label also becomes the test name, through PrintTo and the name generator below.
    const char* label;
    KeyType key;
    Hash hash;
    bool pss;
    const char* keyName;
    const char* signatureName;
    int saltLength = -1;  // -1: as long as the digest
};

// Lets gtest print a failing case by its label instead of its raw bytes.
void PrintTo(const AlgorithmCase& c, std::ostream* os) { *os << c.label; }

class AcceptedAlgorithm : public ::testing::TestWithParam<AlgorithmCase> {};

// Each accepted algorithm names itself, verifies a self-signed root and a
// child, and refuses the same child against another key of the same kind
// under the same name.
TEST_P(AcceptedAlgorithm, NamesAndVerifies) {
    const AlgorithmCase& c = GetParam();
    const CertSpec spec{
        .commonName = "Root", .key = c.key, .hash = c.hash, .pss = c.pss, .pssSaltLength = c.saltLength};
    const TestCert root = test::makeRoot(spec);
    CertSpec other = spec;
    // The impostor differs from the root only in its key slot. It has the same subject and
    // algorithm, so it passes every issuer rule that the real root passes.
    other.keySlot = 1;
    const TestCert impostor = test::makeRoot(other);
    CertSpec childSpec = spec;
    childSpec.commonName = "Child";
    // The child always has its own ECDSA key, so its signature name comes from the root's signing
    // alone and its key name is always ECDSA.
    childSpec.key = KeyType::ecdsaP256;
    childSpec.keySlot = 7;
    const TestCert child = test::issue(childSpec, root);

    const Certificate r = parsed(root.der);
    const Certificate i = parsed(impostor.der);
    const Certificate ch = parsed(child.der);
    EXPECT_EQ(r.publicKeyAlgorithm(), c.keyName);
    EXPECT_EQ(r.signatureAlgorithm(), c.signatureName);
    EXPECT_EQ(ch.signatureAlgorithm(), c.signatureName);
    EXPECT_EQ(ch.publicKeyAlgorithm(), "ECDSA");

    EXPECT_TRUE(checkSignature(r, r)) << checkSignature(r, r).error().text();
    auto ok = checkSignature(ch, r);
    EXPECT_TRUE(ok) << ok.error().text();
    // Since the impostor meets the same issuer rules, this refusal can only come from the
    // signature failing to verify.
    auto wrong = checkSignature(ch, i);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "signature does not verify with the issuer's key");
}

// The generator turns each label into the test name, so labels must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    X509, AcceptedAlgorithm,
    ::testing::Values(
        AlgorithmCase{"rsa_sha256", KeyType::rsa2048, Hash::sha256, false, "RSA", "SHA256-RSA"},
        AlgorithmCase{"rsa_sha384", KeyType::rsa2048, Hash::sha384, false, "RSA", "SHA384-RSA"},
        AlgorithmCase{"rsa_sha512", KeyType::rsa2048, Hash::sha512, false, "RSA", "SHA512-RSA"},
        AlgorithmCase{"pss_sha256", KeyType::rsa2048, Hash::sha256, true, "RSA", "SHA256-RSAPSS"},
        AlgorithmCase{"pss_sha384", KeyType::rsa2048, Hash::sha384, true, "RSA", "SHA384-RSAPSS"},
        AlgorithmCase{"pss_sha512", KeyType::rsa2048, Hash::sha512, true, "RSA", "SHA512-RSAPSS"},
        AlgorithmCase{"pss_sha256_salt_0", KeyType::rsa2048, Hash::sha256, true, "RSA", "SHA256-RSAPSS", 0},
        AlgorithmCase{"pss_sha384_salt_20", KeyType::rsa2048, Hash::sha384, true, "RSA", "SHA384-RSAPSS", 20},
        AlgorithmCase{"p256_sha256", KeyType::ecdsaP256, Hash::sha256, false, "ECDSA", "ECDSA-SHA256"},
        AlgorithmCase{"p384_sha384", KeyType::ecdsaP384, Hash::sha384, false, "ECDSA", "ECDSA-SHA384"},
        AlgorithmCase{"p256_sha512", KeyType::ecdsaP256, Hash::sha512, false, "ECDSA", "ECDSA-SHA512"},
        AlgorithmCase{"ed25519", KeyType::ed25519, Hash::sha256, false, "Ed25519", "Ed25519"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
    const char* label;
    KeyType key;
    Hash hash;
    bool pss;
    const char* keyName;
    const char* signatureName;
    const char* cause;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedAlgorithm : public ::testing::TestWithParam<RefusedCase> {};

// MD5, SHA-1 (with any key, RSA-PSS included) and DSA are refused even when
// the signature itself is sound.
TEST_P(RefusedAlgorithm, RefusesSelfSignedRoot) {
    const RefusedCase& c = GetParam();
    // Each refused root signs itself, so no issuer rule is in play and the cause comes from the
    // algorithm alone.
    const TestCert root = test::makeRoot({.commonName = "Old", .key = c.key, .hash = c.hash, .pss = c.pss});
    const Certificate r = parsed(root.der);
    EXPECT_EQ(r.publicKeyAlgorithm(), c.keyName);
    EXPECT_EQ(r.signatureAlgorithm(), c.signatureName);
    auto status = checkSignature(r, r);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.cause);
}

INSTANTIATE_TEST_SUITE_P(X509, RefusedAlgorithm,
                         ::testing::Values(RefusedCase{"sha1_rsa", KeyType::rsa2048, Hash::sha1, false, "RSA",
                                                       "SHA1-RSA", "signature algorithm SHA1-RSA is refused"},
                                           RefusedCase{"md5_rsa", KeyType::rsa2048, Hash::md5, false, "RSA", "MD5-RSA",
                                                       "signature algorithm MD5-RSA is refused"},
                                           RefusedCase{"sha1_pss", KeyType::rsa2048, Hash::sha1, true, "RSA", "912",
                                                       "signature algorithm RSASSA-PSS with SHA-1 is refused"},
                                           RefusedCase{"sha1_ecdsa", KeyType::ecdsaP256, Hash::sha1, false, "ECDSA",
                                                       "ECDSA-SHA1", "signature algorithm ECDSA-SHA1 is refused"},
                                           RefusedCase{"dsa_sha1", KeyType::dsa1024, Hash::sha1, false, "DSA",
                                                       "DSA-SHA1", "signature algorithm DSA-SHA1 is refused"},
                                           RefusedCase{"dsa_sha256", KeyType::dsa1024, Hash::sha256, false, "DSA",
                                                       "DSA-SHA256", "signature algorithm DSA-SHA256 is refused"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Identifiers without a name of their own: the second SHA-1 with RSA
// identifier is still SHA1-RSA; others are written as their OpenSSL NID.
TEST(X509, SignatureIdentifiersByOid) {
    struct Case {
        const char* oid;
        const char* name;
        const char* cause;
    };
    const Case cases[] = {
        {"1.3.14.3.2.29", "SHA1-RSA", "signature algorithm SHA1-RSA is refused"},
        {"1.2.840.113549.1.1.2", "7", "signature algorithm 7 is not supported"},  // md2WithRSAEncryption
        {"1.3.6.1.4.1.99999.42", "0", "signature algorithm 0 is not supported"},  // unknown to OpenSSL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        // A fresh root for each row, because withSignatureOid changes the builder's object in
        // place.
        const TestCert root = test::makeRoot({.key = KeyType::rsa2048});
        // Only the identifiers change and the signature stays as made, so every row must be
        // refused before any verification.
        const Certificate r = parsed(withSignatureOid(root, c.oid));
        EXPECT_EQ(r.signatureAlgorithm(), c.name);
        auto status = checkSignature(r, r);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.cause);
    }
}

// A signature made by one kind of key is never checked with another kind.
TEST(X509, SignatureMustFitIssuerKey) {
    // Four self-signed roots. The pss root has an RSA key but signs with RSASSA-PSS, which does
    // not fit the Ed25519 issuer either.
    const TestCert rsa = test::makeRoot({.commonName = "R", .key = KeyType::rsa2048});
    const TestCert ec = test::makeRoot({.commonName = "E", .key = KeyType::ecdsaP256});
    const TestCert ed = test::makeRoot({.commonName = "D", .key = KeyType::ed25519});
    const TestCert pss = test::makeRoot({.commonName = "P", .key = KeyType::rsa2048, .pss = true});
    struct Case {
        const TestCert& child;
        const TestCert& issuer;
        const char* cause;
    };
    const Case cases[] = {
        {rsa, ec, "signature algorithm SHA256-RSA does not fit the issuer's ECDSA key"},
        {pss, ed, "signature algorithm SHA256-RSAPSS does not fit the issuer's Ed25519 key"},
        {ec, rsa, "signature algorithm ECDSA-SHA256 does not fit the issuer's RSA key"},
        {ed, ec, "signature algorithm Ed25519 does not fit the issuer's ECDSA key"},
    };
    for (const Case& c : cases) {
        // Each child is itself a root. Only its signature algorithm and the issuer's key kind
        // decide the refusal.
        auto status = checkSignature(parsed(c.child.der), parsed(c.issuer.der));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.cause);
    }
}

// The rules an issuer must meet come before any signature arithmetic.
TEST(X509, IssuerRules) {
    struct Case {
        const char* label;
        CertSpec issuer;
        const char* cause;  // nullptr: the child verifies
    };
    // Two rows verify: an issuer with no key usage at all, and a version 1 issuer, which has no
    // extensions and so no basic constraints.
    const Case cases[] = {
        {"v3_without_basic_constraints",
         {.basicConstraints = false},
         "issuer is a version 3 certificate without basic constraints"},
        {"not_a_ca", {.ca = false}, "issuer's basic constraints do not mark a CA"},
        {"key_usage_without_cert_sign", {.certSign = false}, "issuer's key usage does not allow certificate signing"},
        {"unsupported_key", {.key = KeyType::ed448}, "issuer's public-key algorithm 1088 is not supported"},
        {"no_key_usage", {.keyUsage = false}, nullptr},
        {"version_1", {.version = 1}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each issuer differs from the builder's defaults only in the one field its row sets.
        const TestCert issuer = test::makeRoot(c.issuer);
        // A separate key slot gives the child a key of its own, not the issuer's.
        const TestCert child = test::issue({.commonName = "Child", .keySlot = 3}, issuer);
        auto status = checkSignature(parsed(child.der), parsed(issuer.der));
        if (c.cause == nullptr) {
            EXPECT_TRUE(status) << status.error().text();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.cause);
        }
    }
}

// --- parsed facts ------------------------------------------------------------------

TEST(X509, ConstraintFlags) {
    struct Case {
        const char* label;
        CertSpec spec;
        int version;
        bool basicConstraints, ca;
        std::optional<std::int64_t> pathLength;
        bool keyUsage, certSign, unhandledCritical;
    };
    // Rows are version, basic constraints, CA, path length, key usage, cert sign and unhandled
    // critical. The version_1 row expects every extension-based flag to be false.
    const Case cases[] = {
        {"default", {}, 3, true, true, std::nullopt, true, true, false},
        {"path_length_0", {.pathLength = 0}, 3, true, true, 0, true, true, false},
        {"path_length_3", {.pathLength = 3}, 3, true, true, 3, true, true, false},
        {"no_basic_constraints", {.basicConstraints = false}, 3, false, false, std::nullopt, true, true, false},
        {"not_ca", {.ca = false}, 3, true, false, std::nullopt, true, true, false},
        {"no_key_usage", {.keyUsage = false}, 3, true, true, std::nullopt, false, false, false},
        {"no_cert_sign", {.certSign = false}, 3, true, true, std::nullopt, true, false, false},
        {"unknown_critical", {.unknownCriticalExtension = true}, 3, true, true, std::nullopt, true, true, true},
        {"version_1", {.version = 1}, 1, false, false, std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Certificate cert = parsed(test::makeRoot(c.spec).der);
        EXPECT_EQ(cert.version(), c.version);
        EXPECT_EQ(cert.hasBasicConstraints(), c.basicConstraints);
        EXPECT_EQ(cert.isCA(), c.ca);
        // An absent limit is nullopt and is distinct from a limit of 0, which the path_length_0
        // row expects to read back as 0.
        EXPECT_EQ(cert.pathLengthLimit(), c.pathLength);
        EXPECT_EQ(cert.hasKeyUsage(), c.keyUsage);
        EXPECT_EQ(cert.allowsCertificateSigning(), c.certSign);
        EXPECT_EQ(cert.hasUnhandledCriticalExtension(), c.unhandledCritical);
    }
}

TEST(X509, NamesAsWritten) {
    // Non-ASCII names check that UTF-8 survives the round trip; the child's name is written as a
    // BMPString.
    const TestCert root = test::makeRoot({.commonName = "VEXA Root Ünïcode", .organization = "Vexa"});
    const TestCert child = test::issue({.commonName = "VEXA Zwischen-CA €", .bmpCommonName = true}, root);
    const TestCert nameless = test::makeRoot({.commonName = "", .organization = "Only O"});
    const Certificate r = parsed(root.der);
    const Certificate c = parsed(child.der);

    EXPECT_EQ(r.subjectCommonName(), "VEXA Root Ünïcode");
    EXPECT_EQ(c.subjectCommonName(), "VEXA Zwischen-CA €");  // BMPString, given back as UTF-8
    EXPECT_EQ(parsed(nameless.der).subjectCommonName(), "");

    // A root is self-issued, so its subject and issuer bytes are equal; the child's issuer bytes
    // equal the root's subject.
    EXPECT_EQ(r.rawSubject(), r.rawIssuer());
    EXPECT_EQ(c.rawIssuer(), r.rawSubject());
    EXPECT_NE(c.rawSubject(), r.rawSubject());
    // The raw subject is the DER Name exactly as it stands in the certificate.
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    // The pointer refers to OpenSSL's cached encoding of the name and is not freed here.
    ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(root.x509.get()), &der, &length), 1);
    EXPECT_EQ(r.rawSubject(), Bytes(der, der + length));
}

TEST(X509, ValidityTimes) {
    struct Case {
        const char* label;
        std::int64_t notBefore, notAfter;
    };
    // The rows cover times before the epoch, the epoch itself, and a span up to the last second of
    // year 9999.
    const Case cases[] = {
        {"utc_time", 1'700'000'000, 1'800'000'000},
        {"utc_time_1950", -631'152'000, 0},                             // 1950-01-01, 1970-01-01
        {"generalized_2050_to_9999", 2'524'608'000, 253'402'300'799},  // 2050-01-01, 9999-12-31T23:59:59
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each pair of times goes through the builder and the parser and must come back exactly.
        const Certificate cert = parsed(test::makeRoot({.notBefore = at(c.notBefore), .notAfter = at(c.notAfter)}).der);
        EXPECT_EQ(cert.notBefore(), at(c.notBefore));
        EXPECT_EQ(cert.notAfter(), at(c.notAfter));
    }
}

TEST(X509, ToBeSignedAndSignatureBytes) {
    const TestCert root = test::makeRoot({.key = KeyType::ed25519});
    const Certificate cert = parsed(root.der);
    unsigned char* tbs = nullptr;
    // Encoding the TBS again from the OpenSSL object gives a copy made apart from the parser, to
    // compare the parser's slice against.
    const int length = i2d_re_X509_tbs(root.x509.get(), &tbs);
    ASSERT_GT(length, 0);
    EXPECT_EQ(cert.tbs(), Bytes(tbs, tbs + length));
    OPENSSL_free(tbs);
    // Ed25519 signatures are always 64 bytes long.
    EXPECT_EQ(cert.signature().size(), 64u);
    // The TBS sits right after the outer header; the signature ends the certificate.
    EXPECT_TRUE(std::equal(cert.tbs().begin(), cert.tbs().end(), root.der.begin() + 4));
    // Comparing the reversed ranges checks that the signature bytes are the certificate's last
    // bytes.
    EXPECT_TRUE(std::equal(cert.signature().rbegin(), cert.signature().rend(), root.der.rbegin()));
}

// Anything but exactly one certificate in DER form is refused.
TEST(X509, RefusesMalformedInput) {
    const TestCert root = test::makeRoot({});
    const Bytes& der = root.der;
    ASSERT_EQ(der[1], 0x82);  // two length octets at this size

    // A zero byte after a complete certificate.
    Bytes trailing = der;
    trailing.push_back(0);
    // With the last byte dropped, the outer length claims one byte more than is present.
    Bytes truncated(der.begin(), der.end() - 1);
    // 0x83 announces three length octets, the first of them zero, so the value is unchanged but
    // not minimal. For example, 0x82 0x01 0x2C becomes 0x83 0x00 0x01 0x2C, followed by the same
    // contents.
    Bytes longLength = {0x30, 0x83, 0x00, der[2], der[3]};  // a length with a needless zero octet
    longLength.insert(longLength.end(), der.begin() + 4, der.end());
    // The same valid certificate as PEM text, refused because the parser takes DER only.
    const std::string pem = encodeCertificatePem(der);

    // The outer signature algorithm differs from the one inside the TBS.
    X509_ALGOR* outer = nullptr;
    // Only the outer identifier changes; the copy inside the TBS keeps the original.
    X509_get0_signature(nullptr, const_cast<const X509_ALGOR**>(&outer), root.x509.get());
    X509_ALGOR_set0(outer, OBJ_nid2obj(NID_ecdsa_with_SHA384), V_ASN1_UNDEF, nullptr);
    const Bytes mismatched = encode(root.x509.get());

    struct Case {
        const char* label;
        Bytes input;
        const char* prefix;
    };
    const Case cases[] = {
        {"empty", {}, "empty certificate"},
        {"pem", toBytes(pem), "not a DER X.509 certificate"},
        {"trailing_byte", trailing, "trailing data after the certificate"},
        {"truncated", truncated, "not a DER X.509 certificate"},
        {"non_minimal_length", longLength, "certificate is not in canonical DER form"},
        {"garbage", toBytes("not a certificate at all"), "not a DER X.509 certificate"},
        {"algorithm_mismatch", mismatched, "signature algorithm differs from the one named inside the certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto cert = parseCertificate(c.input);
        ASSERT_FALSE(cert);
        // Only the prefix is matched, so the parser may add detail after it.
        EXPECT_TRUE(cert.error().text().starts_with(c.prefix)) << cert.error().text();
    }
    // The unedited bytes still parse, so each refusal above comes from its own change.
    EXPECT_TRUE(parseCertificate(der));
}

// --- ML-DSA --------------------------------------------------------------------------

struct LampsCase {
    const char* file;
    mldsa::ParameterSet set;
    const char* name;
    std::size_t keySize;
};

// The IETF LAMPS example roots: ML-DSA keys OpenSSL cannot decode, read raw,
// and their self-signatures verified with the program's own verifier.
TEST(X509, LampsMlDsaRoots) {
    const LampsCase cases[] = {
        {"lamps-ML-DSA-44.crt", mldsa::ParameterSet::mlDsa44, "ML-DSA-44", 1312},
        {"lamps-ML-DSA-65.crt", mldsa::ParameterSet::mlDsa65, "ML-DSA-65", 1952},
        {"lamps-ML-DSA-87.crt", mldsa::ParameterSet::mlDsa87, "ML-DSA-87", 2592},
    };
    std::vector<Certificate> roots;
    for (const LampsCase& c : cases) {
        SCOPED_TRACE(c.file);
        // The LAMPS files are PEM; only their first block is read.
        const Bytes der = pemFileToDer(std::string(VEXA_SHARED_VECTORS) + "/" + c.file);
        const Certificate cert = parsed(der);
        EXPECT_EQ(cert.publicKeyAlgorithm(), "ML-DSA");
        EXPECT_EQ(cert.mlDsaKey(), c.set);
        EXPECT_EQ(cert.signatureAlgorithm(), c.name);
        EXPECT_EQ(cert.publicKeyBytes().size(), c.keySize);
        EXPECT_EQ(cert.subjectCommonName(), "LAMPS WG");
        EXPECT_TRUE(cert.isCA());
        EXPECT_TRUE(cert.allowsCertificateSigning());
        EXPECT_FALSE(cert.hasUnhandledCriticalExtension());
        EXPECT_EQ(cert.notAfter(), at(2211424330));  // 2040-01-29T04:32:10Z
        auto status = checkSignature(cert, cert);
        EXPECT_TRUE(status) << status.error().text();

        Bytes tampered = der;
        // The tampered copy still parses, since parsing does not verify; it is refused only when
        // checked against the untouched root.
        tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
        const Certificate bad = parsed(tampered);
        auto refused = checkSignature(bad, cert);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "signature does not verify with the issuer's key");
        roots.push_back(cert);
    }
    // Same names, different parameter sets: the set of the key must match.
    auto crossed = checkSignature(roots[0], roots[1]);
    // roots[0] is ML-DSA-44 and roots[1] is ML-DSA-65. They share the subject name, but the
    // parameter sets differ, so the check refuses before verifying.
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error().text(), "signature algorithm ML-DSA-44 does not fit the issuer's ML-DSA-65 key");

    // When the key family differs, the text names the issuer's key as plain ML-DSA; when only the
    // set differs, it includes the set, as in the crossed check above.
    const Certificate rsa = parsed(test::makeRoot({.key = KeyType::rsa2048}).der);
    auto onRsa = checkSignature(roots[2], rsa);
    ASSERT_FALSE(onRsa);
    EXPECT_EQ(onRsa.error().text(), "signature algorithm ML-DSA-87 does not fit the issuer's RSA key");
    auto rsaOnMlDsa = checkSignature(rsa, roots[2]);
    ASSERT_FALSE(rsaOnMlDsa);
    EXPECT_EQ(rsaOnMlDsa.error().text(), "signature algorithm SHA256-RSA does not fit the issuer's ML-DSA key");
}

// The committed ML-DSA chain: an ML-DSA-65 intermediate under an ML-DSA-87
// root, and a separate ML-DSA-44 root.
TEST(X509, MlDsaFixtureChain) {
    // The fixtures are raw DER files, read without PEM decoding.
    const auto fixture = [](const char* name) {
        return parsed(readBytes(std::string(VEXA_FIXTURES) + "/mldsa/" + name));
    };
    const Certificate root87 = fixture("mldsa87-root.der");
    const Certificate mid65 = fixture("mldsa65-intermediate.der");
    const Certificate root44 = fixture("mldsa44-root.der");

    EXPECT_EQ(root87.mlDsaKey(), mldsa::ParameterSet::mlDsa87);
    EXPECT_EQ(mid65.mlDsaKey(), mldsa::ParameterSet::mlDsa65);
    // The intermediate's key is ML-DSA-65, but its signature is named by the root's set, because
    // the root's key made it.
    EXPECT_EQ(mid65.signatureAlgorithm(), "ML-DSA-87");  // signed by the root's key
    EXPECT_EQ(root44.signatureAlgorithm(), "ML-DSA-44");
    EXPECT_EQ(mid65.rawIssuer(), root87.rawSubject());
    EXPECT_EQ(mid65.subjectCommonName(), "VEXA Test ML-DSA-65 Intermediate");
    EXPECT_EQ(mid65.notAfter(), at(4102444800));  // 2100-01-01, GeneralizedTime

    struct Case {
        const Certificate& child;
        const Certificate& issuer;
        const char* cause;  // nullptr: verifies
    };
    const Case cases[] = {
        {root87, root87, nullptr},
        {mid65, root87, nullptr},
        {root44, root44, nullptr},
        {mid65, root44, "signature algorithm ML-DSA-87 does not fit the issuer's ML-DSA-44 key"},
        {root87, mid65, "signature algorithm ML-DSA-87 does not fit the issuer's ML-DSA-65 key"},
    };
    // The trace names child and issuer by common name, so a failing row shows which pair it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child.subjectCommonName() + " by " + c.issuer.subjectCommonName());
        auto status = checkSignature(c.child, c.issuer);
        if (c.cause == nullptr) {
            EXPECT_TRUE(status) << status.error().text();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.cause);
        }
    }
}

}  // namespace
}  // namespace vexa::x509
