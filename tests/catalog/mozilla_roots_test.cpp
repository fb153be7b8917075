// Real certificates that nobody here made: every root of the Mozilla set that
// Debian ships (package ca-certificates), each loaded as a one-certificate
// catalog. The outcome each must have is worked out here from OpenSSL's own
// reading of the certificate, not through the program's X.509 code.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "catalog/catalog.hpp"
#include "support/catalog_writer.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Each .crt file here is read as one PEM certificate; when the directory is absent the test skips
// itself instead of failing.
const char* const mozillaDir = "/usr/share/ca-certificates/mozilla";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns a null pointer when the file cannot be opened or holds no readable PEM certificate; the
// BIO is freed on every path by its unique_ptr.
X509Ptr readPem(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) return {nullptr, X509_free};
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

// Re-encodes the parsed certificate as DER for the catalog; an encoding failure gives empty bytes
// rather than an error, and the buffer OpenSSL allocated is freed once it is copied.
Bytes der(X509* x) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(x, &out);
    if (length <= 0) return {};
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// Copies the name's DER encoding so that two names can be compared byte for byte.
Bytes nameDer(const X509_NAME* name) {
    const unsigned char* p = nullptr;
    std::size_t length = 0;
    X509_NAME_get0_der(name, &p, &length);
    return Bytes(p, p + length);
}

// True when notBefore is at or before t and notAfter is after t, so a certificate whose notAfter
// equals t already counts as not current.
bool currentAt(X509* x, std::time_t t) {
    return X509_cmp_time(X509_get0_notBefore(x), &t) <= 0 && X509_cmp_time(X509_get0_notAfter(x), &t) > 0;
}

// The refusal text for signature algorithms refused outright, by OpenSSL NID.
std::string refusedSignature(int nid) {
    // Both SHA-1 RSA NIDs give the same text; any other NID yields an empty string, which leaves
    // the certificate to the real signature check in expectedOutcome.
    switch (nid) {
        case NID_md5WithRSAEncryption: return "MD5-RSA";
        case NID_sha1WithRSAEncryption:
        case NID_sha1WithRSA: return "SHA1-RSA";
        case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
        case NID_dsaWithSHA1: return "DSA-SHA1";
        case NID_dsa_with_SHA256: return "DSA-SHA256";
        default: return {};
    }
}

// The outcome loadCatalog must give: "" for success, else the error text, or
// a prefix of it ending in "*".
std::string expectedOutcome(X509* x, const std::string& id) {
    // The order of the checks: CA constraints, self-issued names, signature.
    const std::uint32_t flags = X509_get_extension_flags(x);
    // A certificate without a key usage extension counts as lacking certificate signing.
    const bool certSign = (flags & EXFLAG_KUSAGE) && (X509_get_key_usage(x) & KU_KEY_CERT_SIGN);
    // Refused unless basic constraints are present with CA set, certificate signing is allowed,
    // and OpenSSL found no critical extension it does not handle.
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA) || !certSign || (flags & EXFLAG_CRITICAL)) {
        return "CA_CONSTRAINTS_INVALID";
    }
    // Names are compared as exact DER bytes, so two different encodings of the same name count as
    // different.
    if (nameDer(X509_get_subject_name(x)) != nameDer(X509_get_issuer_name(x))) return "ROOT_NOT_SELF_ISSUED";
    const std::string refused = refusedSignature(X509_get_signature_nid(x));
    if (!refused.empty()) {
        return "ISSUER_SIGNATURE_INVALID: " + id + ": signature algorithm " + refused + " is refused";
    }
    // Any result but 1 is a failed self-signature; the loader's wording after the id is not fixed,
    // hence the trailing wildcard.
    if (X509_verify(x, X509_get0_pubkey(x)) != 1) return "ISSUER_SIGNATURE_INVALID: " + id + ": *";
    return "";
}

TEST(MozillaRoots, EachGivesTheOutcomeItsPropertiesCallFor) {
    if (!fs::is_directory(mozillaDir)) GTEST_SKIP() << mozillaDir << " is missing (package ca-certificates)";
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(mozillaDir)) {
        if (e.path().extension() == ".crt") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    // The loader and currentAt both judge validity at this one instant, in whole seconds.
    const Time now = Time::fromUnix(vexa::now().unixSeconds);
    const auto nowT = static_cast<std::time_t>(now.unixSeconds);
    test::TempDir dir;
    std::map<std::string, int> outcomes;
    int index = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        X509Ptr x = readPem(file);
        ASSERT_TRUE(x) << "OpenSSL cannot read it";
        // Ids count from 1 in sorted file order, so the same set of files gets the same ids on
        // every run.
        const std::string id = "root-" + std::to_string(++index);
        const std::string expected = expectedOutcome(x.get(), id);

        // Each root is written into its own subdirectory, so no two catalogs share a file.
        const std::string sub = dir.file(id);
        fs::create_directory(sub);
        const test::CatalogDoc doc{
            .certificates = {
                {.id = id, .der = der(x.get()), .lifecycle = currentAt(x.get(), nowT) ? "active" : "retained_legacy"}}};
        const test::WrittenCatalog written = test::writeCatalog(sub, doc);
        auto result = loadCatalog(written.path, written.sha256, "", "", now);

        if (expected.empty()) {
            EXPECT_TRUE(result) << result.error().text();
            outcomes["verified"]++;
            continue;
        }
        // An unexpected success stops the loop here, since error() is read below.
        ASSERT_FALSE(result) << "expected " << expected;
        // A trailing asterisk means only the text before it has to match.
        if (expected.back() == '*') {
            EXPECT_TRUE(result.error().text().starts_with(expected.substr(0, expected.size() - 1)))
                << result.error().text();
        } else {
            EXPECT_EQ(result.error().text(), expected);
        }
        const std::string& text = result.error().text();
        // Tally key: the code before the first colon, plus for signature errors the text from the
        // last colon on, which drops the id; e.g. ISSUER_SIGNATURE_INVALID: root-3: signature
        // algorithm SHA1-RSA is refused counts under ISSUER_SIGNATURE_INVALID: signature algorithm
        // SHA1-RSA is refused.
        outcomes[text.substr(0, text.find(':')) +
                 (text.starts_with("ISSUER_SIGNATURE_INVALID") ? text.substr(text.rfind(':')) : "")]++;
    }

    std::cout << "Mozilla roots: " << files.size() << " total\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "  " << outcome << ": " << count << "\n";
    // At least one root must load, so the test cannot pass on refusals alone.
    EXPECT_GT(outcomes["verified"], 0);
}

}  // namespace
}  // namespace vexa
