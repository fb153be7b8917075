/*
 * Builds JKS and PKCS#12 keystores in memory and checks what readKeystore makes of them: which
 * entries count as trusted, and which error names each kind of damage. Writer lays out fields
 * big-endian, and makeJks uses it to write the header, the entries and the trailing SHA-1
 * integrity digest, so single bytes can be flipped at known offsets. makePkcs12 gets a
 * certificate-only PKCS#12 from OpenSSL. readKeystoreFile is then checked on real files, including
 * a symlink and a truncated store. The final test reads stores that Java's keytool writes, and
 * skips when no Java runtime is installed.
 */
#include "probe/keystore.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vexa::probe {
namespace {

// Appends big-endian fields the way Java's DataOutputStream writes them.
struct Writer {
    // Holds the bytes written so far; makeJks appends the digest to it last.
    Bytes out;
    // Writes the low `width` bytes of `value`, most significant first; for example 0x0102 with
    // width 2 gives 01 02.
    void number(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // A two-byte length followed by the raw bytes; the tests only use ASCII text, where the length
    // equals the character count.
    void utf(std::string_view text) {
        number(text.size(), 2);
        out.insert(out.end(), text.begin(), text.end());
    }
    // A four-byte length prefix, as used for the encoded key and the certificate DER.
    void blob(ByteView bytes) {
        number(bytes.size(), 4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
};

// Describes one entry in the store that makeJks writes.
struct JksEntry {
    std::string alias;
    Bytes der;
    bool keyEntry = false;  // a private-key entry carrying `der` as its chain
};

// A version 2 JKS keystore, its integrity digest made with `password`.
Bytes makeJks(const std::vector<JksEntry>& entries, std::string_view password) {
    // The layout is the magic, the version, the entry count, then each entry: a tag (1 for a key
    // entry, 2 for a trusted certificate), the alias, a creation time, and the certificate
    // preceded by its type. The DamagedInput test depends on this layout: the version ends at byte
    // 7, the count at byte 11, and the first tag at byte 15.
    Writer w;
    w.number(0xFEEDFEEDU, 4);
    w.number(2, 4);
    w.number(entries.size(), 4);
    for (const JksEntry& e : entries) {
        w.number(e.keyEntry ? 1 : 2, 4);
        w.utf(e.alias);
        w.number(1700000000000ULL, 8);
        // A key entry carries an opaque key blob and a chain length of 1 before its single
        // certificate, so readKeystore must skip over the blob.
        if (e.keyEntry) {
            w.blob(toBytes("not really an encrypted key"));
            w.number(1, 4);
        }
        w.utf("X.509");
        w.blob(e.der);
    }
    // The digest is SHA-1 over the password with each character widened to two bytes (high byte
    // 0), then the fixed phrase, then the whole body; any change to the password or to any body
    // byte changes it.
    Bytes keyed;
    for (char c : password) {
        keyed.push_back(0);
        keyed.push_back(static_cast<std::uint8_t>(c));
    }
    const std::string whitener = "Mighty Aphrodite";
    keyed.insert(keyed.end(), whitener.begin(), whitener.end());
    keyed.insert(keyed.end(), w.out.begin(), w.out.end());
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(keyed.data(), keyed.size(), sha1, &size, EVP_sha1(), nullptr), 1);
    // The 20 digest bytes end the store, so DamagedInput trims 20 bytes to drop the digest and
    // reaches the certificate at size() - 40.
    w.out.insert(w.out.end(), sha1, sha1 + size);
    return w.out;
}

// A certificate-only PKCS#12 made by OpenSSL (no Java trust attribute) with `password`.
Bytes makePkcs12(const test::TestCert& cert, const char* password) {
    // No private key and no extra chain; the zeros leave the algorithm, iteration and key-type
    // choices to OpenSSL.
    STACK_OF(X509)* none = nullptr;
    PKCS12* p12 = PKCS12_create(password, "entry", nullptr, cert.x509.get(), none, 0, 0, 0, 0, 0);
    EXPECT_NE(p12, nullptr);
    unsigned char* der = nullptr;
    // i2d_PKCS12 allocates the buffer itself when given a null pointer, so it is released with
    // OPENSSL_free once it has been copied.
    const int length = i2d_PKCS12(p12, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// Two distinct roots, plus their SHA-256 hex digests, which the file tests use as the keys for
// looking up holdings and names.
class Keystores : public ::testing::Test {
protected:
    test::TestCert root = test::makeRoot({.commonName = "Keystore Test Root", .keySlot = 21});
    test::TestCert other = test::makeRoot({.commonName = "Keystore Test Other", .keySlot = 22});
    std::string rootDigest = test::sha256Hex(root.der);
    std::string otherDigest = test::sha256Hex(other.der);
};

TEST_F(Keystores, JksTrustedAndKeyEntriesAreToldApart) {
    const Bytes store =
        makeJks({{.alias = "trusted-root", .der = root.der}, {.alias = "server", .der = other.der, .keyEntry = true}},
                "changeit");
    // Entries come back in store order; a tag-2 entry is trusted, while a key entry's chain
    // certificate is returned but not trusted.
    auto entries = readKeystore(store, "changeit");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].alias, "trusted-root");
    EXPECT_TRUE((*entries)[0].trusted);
    EXPECT_EQ((*entries)[0].der, root.der);
    EXPECT_FALSE((*entries)[1].trusted);
    EXPECT_EQ((*entries)[1].der, other.der);
}

// Every damaged keystore is refused with its cause, never read in part.
TEST_F(Keystores, DamagedInputIsRefusedWithItsCause) {
    // Each variant changes one thing in a valid one-entry store, so every refusal below can be
    // traced to that single change.
    const Bytes good = makeJks({{.alias = "a", .der = root.der}}, "changeit");
    Bytes flipped = good;
    flipped[good.size() - 1] ^= 0x01U;  // the digest's last byte
    Bytes changedCertificate = good;
    changedCertificate[good.size() - 40] ^= 0x01U;  // a byte inside the certificate
    Bytes badVersion = good;
    badVersion[7] = 9;
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes unknownEntry = makeJks({{.alias = "a", .der = root.der}}, "changeit");
    unknownEntry[15] = 3;  // the first entry's tag: a secret-key entry of JCEKS
    // After the 20 digest bytes are removed the body is complete for one entry, but the count is
    // raised to two; running out of data must be reported as truncation.
    Bytes moreClaimed(good.begin(), good.end() - 20);  // one entry, no digest
    moreClaimed[11] = 2;                               // but two entries claimed

    struct Case {
        std::string name;
        Bytes data;
        std::string password;
        std::string error;
    };
    const std::vector<Case> cases{
        {"empty", {}, "changeit", "KEYSTORE_TRUNCATED"},
        {"header only", Bytes(good.begin(), good.begin() + 12), "changeit", "KEYSTORE_TRUNCATED"},
        {"cut inside the certificate", Bytes(good.begin(), good.begin() + 60), "changeit", "KEYSTORE_TRUNCATED"},
        {"cut inside the digest", Bytes(good.begin(), good.end() - 5), "changeit", "KEYSTORE_TRUNCATED"},
        {"more entries claimed than present", moreClaimed, "changeit", "KEYSTORE_TRUNCATED"},
        {"wrong digest", flipped, "changeit", "KEYSTORE_DIGEST_MISMATCH"},
        {"certificate changed under the digest", changedCertificate, "changeit", "KEYSTORE_DIGEST_MISMATCH"},
        {"another password", good, "secret", "KEYSTORE_DIGEST_MISMATCH"},
        {"unknown version", badVersion, "changeit", "KEYSTORE_FORMAT_UNSUPPORTED: version 9"},
        {"data after the digest", trailing, "changeit", "KEYSTORE_FORMAT_UNSUPPORTED: data after the digest"},
        {"secret-key entry", unknownEntry, "changeit", "KEYSTORE_FORMAT_UNSUPPORTED: entry type 3"},
        {"PKCS#12 with another password", makePkcs12(root, "other"), "changeit",
         "KEYSTORE_PASSWORD_OR_INTEGRITY_INVALID"},
        {"neither format", toBytes("-----BEGIN CERTIFICATE-----\n"), "changeit",
         "KEYSTORE_FORMAT_UNSUPPORTED: not a PKCS#12 keystore"},
    };
    // Every case must fail, and with exactly the expected text, so no partial result can count as
    // success.
    for (const Case& c : cases) {
        auto entries = readKeystore(c.data, c.password);
        ASSERT_FALSE(entries) << c.name;
        EXPECT_EQ(entries.error().text(), c.error) << c.name;
    }
}

TEST_F(Keystores, Pkcs12CertificatesWithoutJavaTrustAreOnlyHeld) {
    // OpenSSL writes no Java trust attribute, so the certificate is returned but held without
    // being trusted.
    auto entries = readKeystore(makePkcs12(root, "changeit"), "changeit");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].der, root.der);
    EXPECT_FALSE((*entries)[0].trusted);
}

// The file reader: verdicts per asked certificate, and an unreadable store
// (with its cause) for a link or damaged data rather than a failure.
TEST_F(Keystores, FileVerdictsAndUnreadableFiles) {
    test::TempDir dir;
    const std::string good = dir.path() + "/good.jks";
    test::writeFile(good, makeJks({{.alias = "debian:root.pem", .der = root.der}}, "changeit"));
    const std::string link = dir.path() + "/link.jks";
    std::filesystem::create_symlink(good, link);
    const std::string cut = dir.path() + "/cut.jks";
    const Bytes whole = makeJks({{.alias = "x", .der = root.der}}, "changeit");
    // 30 bytes ends inside the first entry's "X.509" type string.
    test::writeFile(cut, Bytes(whole.begin(), whole.begin() + 30));
    const std::vector<Asked> asked{{.SHA256 = rootDigest, .DER = root.der}, {.SHA256 = otherDigest, .DER = other.der}};

    // Each asked certificate gets a verdict by digest: anchor when a trusted entry matches, absent
    // otherwise; names maps the digest to the entry's alias.
    const Reading read = readKeystoreFile(good, "changeit", asked);
    EXPECT_EQ(read.state, StoreState::read);
    EXPECT_EQ(read.holding(rootDigest), Holding::anchor);
    EXPECT_EQ(read.holding(otherDigest), Holding::absent);
    EXPECT_EQ(read.names.at(rootDigest), "debian:root.pem");

    // A symlink is not followed; the store is reported unreadable with a cause rather than as an
    // error.
    const Reading viaLink = readKeystoreFile(link, "changeit", asked);
    EXPECT_EQ(viaLink.state, StoreState::unreadable);
    EXPECT_EQ(viaLink.cause, "INPUT_NOT_BOUNDED_REGULAR_FILE");
    const Reading truncated = readKeystoreFile(cut, "changeit", asked);
    EXPECT_EQ(truncated.state, StoreState::unreadable);
    EXPECT_EQ(truncated.cause, "KEYSTORE_TRUNCATED");
    // An unreadable store gives no verdict for any asked certificate.
    EXPECT_TRUE(truncated.holdings.empty());
}

// Stores written by Java itself: keytool's JKS and PKCS#12, and the
// distribution's keystore of this machine.
TEST_F(Keystores, ReadsWhatJavaWrites) {
    const std::string keytool = "/usr/bin/keytool";
    if (!std::filesystem::exists(keytool)) GTEST_SKIP() << "no Java runtime (" << keytool << ")";
    test::TempDir dir;
    const std::string pem = dir.path() + "/root.pem";
    test::writeText(pem, encodeCertificatePem(root.der));
    // keytool's -importcert makes a trusted-certificate entry in both formats, so both must read
    // back as trusted under the given alias.
    for (const std::string type : {"JKS", "PKCS12"}) {
        const std::string store = dir.path() + "/store." + type;
        auto made = test::runProgram({keytool, "-importcert", "-noprompt", "-storetype", type, "-keystore", store,
                                      "-storepass", "changeit", "-alias", "probe test", "-file", pem});
        ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().text());
        auto content = test::readBytes(store);
        auto entries = readKeystore(content, "changeit");
        ASSERT_TRUE(entries) << type << ": " << entries.error().text();
        ASSERT_EQ(entries->size(), 1U) << type;
        EXPECT_TRUE((*entries)[0].trusted) << type;
        EXPECT_EQ((*entries)[0].alias, "probe test") << type;
        EXPECT_EQ((*entries)[0].der, root.der) << type;
        // Both formats must reject a wrong password.
        EXPECT_FALSE(readKeystore(content, "wrong")) << type << " read with a wrong password";
    }
    const std::string system = "/etc/ssl/certs/java/cacerts";
    // Only when the distribution's cacerts exists; it is expected to open with the default
    // password and hold more than 50 roots.
    if (std::filesystem::is_regular_file(system)) {
        auto entries = readKeystore(test::readBytes(system), "changeit");
        ASSERT_TRUE(entries) << entries.error().text();
        EXPECT_GT(entries->size(), 50U);
    }
}

}  // namespace
}  // namespace vexa::probe
