/*
 * Tests catalog_detail::loadCatalog. Each case writes a catalog document and its certificate files
 * into a fresh directory through the test helpers, then loads it at one fixed instant with a pin
 * and, where needed, a detached Ed25519 signature or a release pin, and compares the error text
 * with the case's expectation. The tables cover the document's shape and time window, entry
 * fields, certificate files, CA constraints, issuers and chains, path lengths and cycles, key
 * strength, ML-DSA profiles and which error is reported when several apply. The last tests cover
 * the inside() path resolver and the identifier pattern.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "catalog/input.hpp"
#include "crypto/hex.hpp"
#include "crypto/pem.hpp"
#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa {
namespace {

using test::readBytes;

using test::CatalogDoc;
using test::CatalogEntry;
using test::CertSpec;
using test::KeyType;
using test::TempDir;
using test::TestCert;
using test::WrittenCatalog;

// The nanoseconds are dropped because X.509 stores whole seconds. That way a certificate whose
// notBefore or notAfter is set to now equals it exactly, as active_valid_from_now and
// active_expires_now need.
Time wholeSecondsNow() { return Time::fromUnix(vexa::now().unixSeconds); }

// "text": equal; "prefix*": starts with; "*suffix": ends with; "": success.
void expectOutcome(const Result<VerifiedCatalog>& result, const std::string& expected) {
    if (expected.empty()) {
        EXPECT_TRUE(result) << result.error().text();
        return;
    }
    // An ASSERT in a helper only returns from the helper, so the calling loop goes on with the
    // next case.
    ASSERT_FALSE(result) << "expected " << expected;
    const std::string& text = result.error().text();
    // The leading "*" is tested first, so "*" alone (version_as_text) accepts any failure:
    // substr(1) is empty, and every text ends with it.
    if (expected.front() == '*') {
        EXPECT_TRUE(text.ends_with(expected.substr(1))) << text;
    } else if (expected.back() == '*') {
        EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 1))) << text;
    } else {
        EXPECT_EQ(text, expected);
    }
}

// The certificate with its CA flag written as BER TRUE (0x01 instead of
// 0xFF): same length, so no enclosing length changes.
Bytes withBerCaFlag(Bytes der) {
    const Bytes flag{0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04};  // basicConstraints, critical, extnValue
    auto at = std::search(der.begin(), der.end(), flag.begin(), flag.end());
    if (at == der.end()) throw std::runtime_error("no critical basic constraints");
    // Moves past the seven matched bytes and the OCTET STRING's one length byte, to the start of
    // the extension's value.
    at += static_cast<std::ptrdiff_t>(flag.size()) + 1;  // past the OCTET STRING's length
    const Bytes caTrue{0x30, at[1], 0x01, 0x01, 0xff};
    // Nothing is changed unless the value has exactly the expected layout, so that a differently
    // built certificate makes the helper throw instead of corrupting some other byte.
    if (!std::equal(caTrue.begin(), caTrue.end(), at)) throw std::runtime_error("unexpected basic constraints");
    // In the checked layout, index 4 is the boolean's content byte.
    at[4] = 0x01;
    return der;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps toupper defined for bytes above 127. Pins are compared case
    // by case, so an upper-cased digest is a distinct, refused pin in several tables.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A detached Ed25519 signature over `message` and the signer's public key in hexadecimal.
struct Ed25519Signature {
    Bytes signature;
    std::string publicKeyHex;
};

// slot selects the test key, so slot 1 gives the other_key signer. The signature buffer holds
// Ed25519's 64 bytes and the raw public key its 32.
Ed25519Signature signEd25519(ByteView message, int slot = 0) {
    const test::Key key = test::testKey(KeyType::ed25519, slot);
    Ed25519Signature out;
    out.signature.resize(64);
    std::size_t length = out.signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The null digest is required for Ed25519, which signs the message in one call; EVP_DigestSign
    // writes the real length back into length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.signature.data(), &length, message.data(), message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing");
    }
    Bytes raw(32);
    std::size_t rawLength = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.pkey.get(), raw.data(), &rawLength) != 1) {
        throw std::runtime_error("Ed25519 public key");
    }
    out.publicKeyHex = encodeHex(raw);
    return out;
}

// A root and an intermediate it issued, built once for the whole program.
struct Chain {
    TestCert root;
    TestCert mid;
};

// Built on the first call and shared by every test afterwards, so every case reuses the same root
// and intermediate DER.
const Chain& chain() {
    static const Chain c = [] {
        TestCert root = test::makeRoot({.commonName = "Test Root"});
        // keySlot 1 gives the intermediate a key of its own, distinct from the root's.
        TestCert mid = test::issue({.commonName = "Test Mid", .keySlot = 1}, root);
        return Chain{std::move(root), std::move(mid)};
    }();
    return c;
}

// The baseline that most cases edit: index 0 is the root, and index 1 is the intermediate that
// names "root" as its issuer. Every other field keeps CatalogEntry's defaults.
CatalogDoc twoLevelCatalog() {
    return CatalogDoc{
        .certificates = {{.id = "root", .der = chain().root.der},
                         {.id = "mid", .der = chain().mid.der, .role = "intermediate", .issuerId = "root"}}};
}

class CatalogTest : public ::testing::Test {
protected:
    // A fresh sub-directory per catalog, so that cases do not see each other's files.
    std::string freshDir() {
        // Each call yields c1, c2, and so on inside the fixture's temporary directory.
        const std::string path = dir_.file("c" + std::to_string(++count_));
        std::filesystem::create_directory(path);
        return path;
    }

    Result<VerifiedCatalog> load(const WrittenCatalog& c) {
        // No signature, no key and no release pin are passed, and the pin is the written catalog's
        // own digest, so only the document and its files decide the outcome.
        return catalog_detail::loadCatalog(c.path, c.sha256, "", "", now, "");
    }

    Result<VerifiedCatalog> writeAndLoad(const CatalogDoc& doc) { return load(test::writeCatalog(freshDir(), doc)); }

    // One instant per fixture, passed both to the edits and to loadCatalog, so the window edges
    // (300 s ahead against 301 s) compare against the very same value.
    const Time now = wholeSecondsNow();

private:
    TempDir dir_;
    int count_ = 0;
};

// --- the document, entry by entry ----------------------------------------------------------

struct DocCase {
    const char* label;
    std::function<void(CatalogDoc&, const Time& now)> edit;
    std::string expected;
};

TEST_F(CatalogTest, DocumentRules) {
    // These accessors go by position and assume the baseline order; the swap case edits the vector
    // directly instead.
    const auto root = [](CatalogDoc& d) -> CatalogEntry& { return d.certificates[0]; };
    const auto mid = [](CatalogDoc& d) -> CatalogEntry& { return d.certificates[1]; };
    // Edges come in pairs. A 64-letter id is accepted and 65 letters are refused. issued_at 300 s
    // ahead is accepted and 301 s refused. 65 entries, where resize copies the root, are refused,
    // while SixtyFourCertificates accepts 64. Expiry at now, or equal to issued_at, is already out
    // of the window.
    const std::vector<DocCase> cases = {
        {"valid", [](CatalogDoc&, const Time&) {}, ""},
        // Shape.
        {"schema_v2", [](CatalogDoc& d, const Time&) { d.schema = "VEXA.CertificateCatalog.v2"; },
         "CATALOG_SHAPE_INVALID"},
        {"schema_trailing_space", [](CatalogDoc& d, const Time&) { d.schema += " "; }, "CATALOG_SHAPE_INVALID"},
        {"catalog_id_64", [](CatalogDoc& d, const Time&) { d.id = std::string(64, 'a'); }, ""},
        {"catalog_id_65", [](CatalogDoc& d, const Time&) { d.id = std::string(65, 'a'); }, "CATALOG_SHAPE_INVALID"},
        {"catalog_id_upper_case", [](CatalogDoc& d, const Time&) { d.id = "Test"; }, "CATALOG_SHAPE_INVALID"},
        {"version_0", [](CatalogDoc& d, const Time&) { d.version = 0; }, "CATALOG_SHAPE_INVALID"},
        {"version_negative", [](CatalogDoc& d, const Time&) { d.version = -3; }, "CATALOG_SHAPE_INVALID"},
        {"no_certificates", [](CatalogDoc& d, const Time&) { d.certificates.clear(); }, "CATALOG_SHAPE_INVALID"},
        {"65_certificates", [](CatalogDoc& d, const Time&) { d.certificates.resize(65, d.certificates[0]); },
         "CATALOG_SHAPE_INVALID"},
        // Time window.
        {"issued_300s_ahead", [](CatalogDoc& d, const Time& now) { d.issuedAt = now.addSeconds(300); }, ""},
        {"issued_301s_ahead", [](CatalogDoc& d, const Time& now) { d.issuedAt = now.addSeconds(301); },
         "CATALOG_TIME_INVALID"},
        {"expires_now", [](CatalogDoc& d, const Time& now) { d.expiresAt = now; }, "CATALOG_TIME_INVALID"},
        {"issued_at_expiry", [](CatalogDoc& d, const Time& now) { d.issuedAt = d.expiresAt = now.addSeconds(60); },
         "CATALOG_TIME_INVALID"},
        {"issued_after_expiry",
         [](CatalogDoc& d, const Time& now) {
             // Both times are in the past, and the expiry comes before the issue time.
             d.issuedAt = now.addSeconds(-60);
             d.expiresAt = now.addSeconds(-120);
         },
         "CATALOG_TIME_INVALID"},
        // Entry fields.
        {"id_upper_case",
         [&](CatalogDoc& d, const Time&) {
             // The issuer reference is renamed too, so that it still resolves and only the id's
             // case is at fault.
             root(d).id = "Root";
             mid(d).issuerId = "Root";
         },
         "CERTIFICATE_ID_OR_PIN_INVALID"},
        {"id_repeated",
         [&](CatalogDoc& d, const Time&) {
             // A separate file name for the entry leaves the repeated id as the only difference.
             mid(d).file = "mid.der";
             mid(d).id = "root";
         },
         "CERTIFICATE_ID_OR_PIN_INVALID"},
        {"sha256_upper_case", [&](CatalogDoc& d, const Time&) { root(d).sha256 = upper(test::sha256Hex(root(d).der)); },
         "CERTIFICATE_ID_OR_PIN_INVALID"},
        {"sha256_repeated",
         [&](CatalogDoc& d, const Time&) { d.certificates.push_back({.id = "copy", .der = root(d).der}); },
         "CERTIFICATE_ID_OR_PIN_INVALID"},
        {"role_unknown", [&](CatalogDoc& d, const Time&) { mid(d).role = "leaf"; }, "CERTIFICATE_ROLE_INVALID"},
        {"lifecycle_unknown", [&](CatalogDoc& d, const Time&) { mid(d).lifecycle = "expired"; },
         "CERTIFICATE_LIFECYCLE_INVALID"},
        {"cleanup_on_active", [&](CatalogDoc& d, const Time&) { mid(d).cleanupAllowed = true; },
         "CLEANUP_REQUIRES_RETIREMENT"},
        {"cleanup_on_retained",
         [&](CatalogDoc& d, const Time&) {
             // retained_legacy is refused cleanup just as active is; only retired accepts it (next
             // case).
             mid(d).lifecycle = "retained_legacy";
             mid(d).cleanupAllowed = true;
         },
         "CLEANUP_REQUIRES_RETIREMENT"},
        {"cleanup_on_retired",
         [&](CatalogDoc& d, const Time&) {
             mid(d).lifecycle = "retired";
             mid(d).cleanupAllowed = true;
         },
         ""},
        {"profiles_empty", [&](CatalogDoc& d, const Time&) { mid(d).profiles = {}; }, "CERTIFICATE_PROFILE_INVALID"},
        {"profile_twice",
         [&](CatalogDoc& d, const Time&) {
             // A profile listed twice is refused, even next to a valid one (next case).
             mid(d).profiles = {"standard", "standard"};
         },
         "CERTIFICATE_PROFILE_INVALID"},
        {"three_profiles",
         [&](CatalogDoc& d, const Time&) {
             mid(d).profiles = {"standard", "pqc", "standard"};
         },
         "CERTIFICATE_PROFILE_INVALID"},
        {"profile_case", [&](CatalogDoc& d, const Time&) { mid(d).profiles = {"Standard"}; },
         "CERTIFICATE_PROFILE_INVALID"},
        {"profiles_pqc_and_standard",
         [&](CatalogDoc& d, const Time&) {
             // Both profiles are accepted in this order.
             mid(d).profiles = {"pqc", "standard"};
         },
         ""},
        // The file.
        {"file_escapes",
         [&](CatalogDoc& d, const Time&) {
             // As in file_missing, an explicit digest with the DER cleared writes no file, so the
             // escape has to be refused from the path alone.
             mid(d).file = "sub/../../mid.der";
             mid(d).sha256 = test::sha256Hex(mid(d).der);
             mid(d).der.clear();
         },
         "CERTIFICATE_PATH_ESCAPE"},
        {"file_absolute", [&](CatalogDoc& d, const Time&) { mid(d).file = "/etc/hosts"; }, "INVALID_CERTIFICATE_PATH"},
        {"file_in_sub_directory", [&](CatalogDoc& d, const Time&) { mid(d).file = "certs/ca/mid.der"; }, ""},
        {"file_dot_slash", [&](CatalogDoc& d, const Time&) { mid(d).file = "./mid.der"; }, ""},
        {"file_missing",
         [&](CatalogDoc& d, const Time&) {
             // No file is written while the digest stays set, so the error ends with the
             // platform's not-found text for mid.der.
             mid(d).sha256 = test::sha256Hex(mid(d).der);
             mid(d).der.clear();
         },
         "*/mid.der: No such file or directory"},
        {"file_digest_differs", [&](CatalogDoc& d, const Time&) { mid(d).sha256 = std::string(64, '0'); },
         "CERTIFICATE_PIN_MISMATCH"},
        {"file_in_pem_form",
         [&](CatalogDoc& d, const Time&) { mid(d).der = toBytes(encodeCertificatePem(mid(d).der)); },
         "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: mid: not a DER X.509 certificate*"},
        {"file_not_a_certificate", [&](CatalogDoc& d, const Time&) { mid(d).der = toBytes("hello"); },
         "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: mid: *"},
        {"file_ca_flag_in_ber", [&](CatalogDoc& d, const Time&) { mid(d).der = withBerCaFlag(mid(d).der); },
         "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: mid: BOOLEAN not 0x00 or 0xFF"},
        // The certificate as a CA.
        {"not_a_ca",
         [&](CatalogDoc& d, const Time&) { mid(d).der = test::issue({.keySlot = 1, .ca = false}, chain().root).der; },
         "CA_CONSTRAINTS_INVALID"},
        {"no_basic_constraints",
         [&](CatalogDoc& d, const Time&) {
             mid(d).der = test::issue({.keySlot = 1, .basicConstraints = false}, chain().root).der;
         },
         "CA_CONSTRAINTS_INVALID"},
        {"no_key_usage",
         [&](CatalogDoc& d, const Time&) {
             mid(d).der = test::issue({.keySlot = 1, .keyUsage = false}, chain().root).der;
         },
         "CA_CONSTRAINTS_INVALID"},
        {"key_usage_without_cert_sign",
         [&](CatalogDoc& d, const Time&) {
             mid(d).der = test::issue({.keySlot = 1, .certSign = false}, chain().root).der;
         },
         "CA_CONSTRAINTS_INVALID"},
        {"unknown_critical_extension",
         [&](CatalogDoc& d, const Time&) {
             mid(d).der = test::issue({.keySlot = 1, .unknownCriticalExtension = true}, chain().root).der;
         },
         "CA_CONSTRAINTS_INVALID"},
        // Validity of active certificates, tested against the one instant given.
        {"active_valid_from_now",
         [&](CatalogDoc& d, const Time& now) {
             // notBefore equal to now is already current, one second later is not yet current, and
             // notAfter equal to now is no longer current: notBefore <= now < notAfter.
             mid(d).der = test::issue({.commonName = "Test Mid", .keySlot = 1, .notBefore = now}, chain().root).der;
         },
         ""},
        {"active_not_yet_valid",
         [&](CatalogDoc& d, const Time& now) {
             mid(d).der = test::issue({.keySlot = 1, .notBefore = now.addSeconds(1)}, chain().root).der;
         },
         "ACTIVE_CA_NOT_CURRENT"},
        {"active_expires_now",
         [&](CatalogDoc& d, const Time& now) {
             mid(d).der = test::issue({.keySlot = 1, .notAfter = now}, chain().root).der;
         },
         "ACTIVE_CA_NOT_CURRENT"},
        {"expired_retained_and_retired",
         [&](CatalogDoc& d, const Time& now) {
             // Both roots expired at now, and they are accepted because validity is tested only
             // for active entries.
             const CertSpec expired{.commonName = "Old", .notBefore = now.addSeconds(-7200), .notAfter = now};
             d.certificates.push_back(
                 {.id = "old-retained", .der = test::makeRoot(expired).der, .lifecycle = "retained_legacy"});
             d.certificates.push_back(
                 {.id = "old-retired", .der = test::makeRoot(expired).der, .lifecycle = "retired"});
         },
         ""},
        // Issuers and chains.
        {"intermediate_before_root",
         [](CatalogDoc& d, const Time&) { std::swap(d.certificates[0], d.certificates[1]); }, ""},
        {"issuer_missing", [&](CatalogDoc& d, const Time&) { mid(d).issuerId = "nobody"; }, "ISSUER_MISSING"},
        {"root_names_other_issuer", [&](CatalogDoc& d, const Time&) { root(d).issuerId = "mid"; },
         "ROOT_NOT_SELF_ISSUED"},
        {"issued_certificate_as_root",
         [&](CatalogDoc& d, const Time&) {
             // An issued certificate relabelled as root, with no issuer named, fails because its
             // subject is not its issuer.
             mid(d).role = "root";
             mid(d).issuerId = "";
         },
         "ROOT_NOT_SELF_ISSUED"},
        {"intermediate_names_itself", [&](CatalogDoc& d, const Time&) { mid(d).issuerId = "mid"; },
         "INTERMEDIATE_ISSUER_MISMATCH"},
        {"intermediate_names_other_root",
         [&](CatalogDoc& d, const Time&) {
             // The other root is valid but did not issue mid, so naming it is refused.
             d.certificates.push_back({.id = "other", .der = test::makeRoot({.commonName = "Other"}).der});
             mid(d).issuerId = "other";
         },
         "INTERMEDIATE_ISSUER_MISMATCH"},
        {"root_signed_with_sha1",
         [&](CatalogDoc& d, const Time&) {
             // SHA-1 is refused even in a root's signature over itself, and the cause names the
             // algorithm.
             root(d).der =
                 test::makeRoot({.commonName = "Test Root", .key = KeyType::rsa2048, .hash = test::Hash::sha1}).der;
         },
         "ISSUER_SIGNATURE_INVALID: root: signature algorithm SHA1-RSA is refused"},
        {"intermediate_signed_by_other_key",
         [&](CatalogDoc& d, const Time&) {
             // Same subject name but the key of slot 9, so the names agree and only the signature
             // fails.
             const TestCert impostor = test::makeRoot({.commonName = "Test Root", .keySlot = 9});
             mid(d).der = test::issue({.commonName = "Test Mid", .keySlot = 1}, impostor).der;
         },
         "ISSUER_SIGNATURE_INVALID: mid: signature does not verify with the issuer's key"},
        {"active_under_retired_root", [&](CatalogDoc& d, const Time&) { root(d).lifecycle = "retired"; },
         "RETAINED_CHAIN_USES_RETIRED_CA"},
        {"retained_under_retired_root",
         [&](CatalogDoc& d, const Time&) {
             // Any chain that is not retired, whether active or retained, may not pass through a
             // retired CA. A retired intermediate under an active root, or a wholly retired chain,
             // is accepted.
             root(d).lifecycle = "retired";
             mid(d).lifecycle = "retained_legacy";
         },
         "RETAINED_CHAIN_USES_RETIRED_CA"},
        {"retired_under_active_root", [&](CatalogDoc& d, const Time&) { mid(d).lifecycle = "retired"; }, ""},
        {"retired_chain", [&](CatalogDoc& d, const Time&) { root(d).lifecycle = mid(d).lifecycle = "retired"; }, ""},
    };
    // Each case starts from its own fresh baseline and its own directory.
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.label);
        CatalogDoc doc = twoLevelCatalog();
        c.edit(doc, now);
        expectOutcome(writeAndLoad(doc), c.expected);
    }
}

// Members the records cannot express: null, missing, unknown keys, times
// written with an offset.
TEST_F(CatalogTest, DocumentJson) {
    using Json = nlohmann::ordered_json;
    const Time now = this->now;
    // formatUTC of t plus five hours ends in "Z"; pop_back drops it and "+05:00" is appended, so
    // 08:09:10Z becomes 13:09:10+05:00, the same instant.
    const auto withOffset = [](const Time& t) {  // the same instant written at +05:00
        std::string text = formatUTC(t.addSeconds(5 * 3600));
        text.pop_back();
        return text + "+05:00";
    };
    struct JsonCase {
        const char* label;
        std::function<void(Json&)> edit;
        std::string expected;
    };
    // Null or missing times are time errors. Unknown members, and names that differ only in case
    // ("DER"), are refused by the JSON reader with its own text. A null cleanup_allowed is
    // accepted, and a version written as text may fail with any text. The offset cases show the
    // 300 s window compares instants, not written clock times.
    const std::vector<JsonCase> cases = {
        {"issued_at_null", [](Json& j) { j["issued_at"] = nullptr; }, "CATALOG_TIME_INVALID"},
        {"expires_at_missing", [](Json& j) { j.erase("expires_at"); }, "CATALOG_TIME_INVALID"},
        {"unknown_member", [](Json& j) { j["comment"] = "hello"; }, "json: unknown field \"comment\""},
        {"der_member", [](Json& j) { j["certificates"][0]["DER"] = "AAAA"; }, "json: unknown field \"DER\""},
        {"file_empty", [](Json& j) { j["certificates"][1]["file"] = ""; }, "INVALID_CERTIFICATE_PATH"},
        {"cleanup_allowed_null", [](Json& j) { j["certificates"][1]["cleanup_allowed"] = nullptr; }, ""},
        {"version_as_text", [](Json& j) { j["version"] = "1"; }, "*"},
        {"issued_at_offset_300s_ahead", [&](Json& j) { j["issued_at"] = withOffset(now.addSeconds(300)); }, ""},
        {"issued_at_offset_301s_ahead", [&](Json& j) { j["issued_at"] = withOffset(now.addSeconds(301)); },
         "CATALOG_TIME_INVALID"},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.label);
        const CatalogDoc doc = twoLevelCatalog();
        Json json = test::toJson(doc);
        c.edit(json);
        const std::string dir = freshDir();
        // The document is written as raw text, so the certificate files are written separately.
        test::writeCertificateFiles(dir, doc);
        expectOutcome(load(test::writeCatalogText(dir, json.dump())), c.expected);
    }
}

// The first pass reads and tests every file before the second pass looks at
// any issuer; within a pass, catalog order decides.
TEST_F(CatalogTest, WhichErrorWins) {
    {
        SCOPED_TRACE("late file problem before early issuer problem");
        CatalogDoc doc = twoLevelCatalog();
        // mid now comes first and names a missing issuer, and the root's file is never written.
        // The lstat error for the root still wins, because every file is read before any issuer is
        // examined.
        std::swap(doc.certificates[0], doc.certificates[1]);  // mid first
        doc.certificates[0].issuerId = "nobody";
        doc.certificates[1].sha256 = test::sha256Hex(doc.certificates[1].der);
        doc.certificates[1].der.clear();  // root.der is never written
        expectOutcome(writeAndLoad(doc), "lstat *");
    }
    {
        SCOPED_TRACE("late parse problem before early signature problem");
        CatalogDoc doc = twoLevelCatalog();
        // The root's SHA-1 signature is a second-pass error, so the later mid's parse error is
        // reported first.
        doc.certificates[0].der =
            test::makeRoot({.commonName = "Test Root", .key = KeyType::rsa2048, .hash = test::Hash::sha1}).der;
        doc.certificates[1].der = toBytes("not DER");
        expectOutcome(writeAndLoad(doc), "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: mid: *");
    }
    {
        SCOPED_TRACE("an entry is checked whole before the next one");
        CatalogDoc doc = twoLevelCatalog();
        // The first entry's bad lifecycle beats the second entry's bad id: the first entry is
        // checked completely before the next.
        doc.certificates[0].lifecycle = "gone";
        doc.certificates[1].id = "Bad";
        expectOutcome(writeAndLoad(doc), "CERTIFICATE_LIFECYCLE_INVALID");
    }
    {
        SCOPED_TRACE("role before lifecycle within an entry");
        CatalogDoc doc = twoLevelCatalog();
        doc.certificates[1].role = "leaf";
        doc.certificates[1].lifecycle = "gone";
        expectOutcome(writeAndLoad(doc), "CERTIFICATE_ROLE_INVALID");
    }
}

TEST_F(CatalogTest, ParseErrorKeepsItsCause) {
    CatalogDoc doc = twoLevelCatalog();
    // A trailing byte after the DER is kept as the cause, and its text follows "<code>: <id>: ".
    doc.certificates[1].der.push_back(0x00);  // trailing byte
    auto result = writeAndLoad(doc);
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->text(), "trailing data after the certificate");
    EXPECT_EQ(result.error().text(),
              "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: mid: trailing data after the certificate");

    CatalogDoc sha1 = twoLevelCatalog();
    sha1.certificates[0].der =
        test::makeRoot({.commonName = "Test Root", .key = KeyType::rsa2048, .hash = test::Hash::sha1}).der;
    auto refused = writeAndLoad(sha1);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->text(), "signature algorithm SHA1-RSA is refused");
}

TEST_F(CatalogTest, VerifiedCatalogContents) {
    CatalogDoc doc = twoLevelCatalog();
    // Intermediate first, so the result shows that catalog order is kept and that lookups still
    // find the root at index 1.
    std::swap(doc.certificates[0], doc.certificates[1]);
    const WrittenCatalog written = test::writeCatalog(freshDir(), doc);
    auto result = load(written);
    ASSERT_TRUE(result) << result.error().text();
    const VerifiedCatalog& c = *result;
    EXPECT_EQ(c.SHA256, written.sha256);
    // With a pin only, the authority is exact_sha256_pin; DetachedSignature expects
    // exact_sha256_pin_and_ed25519.
    EXPECT_EQ(termText(c.Authority), "exact_sha256_pin");
    EXPECT_EQ(c.CheckedAt, now);
    EXPECT_EQ(c.ID, "test-catalog");
    EXPECT_EQ(c.Version, 1);
    ASSERT_EQ(c.Certificates.size(), 2u);
    EXPECT_EQ(c.Certificates[0].ID, "mid");  // catalog order kept
    EXPECT_FALSE(c.Certificates[0].CleanupAllowed);
    EXPECT_EQ(c.Certificates[0].DER, chain().mid.der);
    ASSERT_TRUE(c.Certificates[1].Parsed);
    EXPECT_EQ(c.Certificates[1].Parsed->subjectCommonName(), "Test Root");
    EXPECT_EQ(c.ByID.size(), 2u);
    EXPECT_EQ(c.byID("root"), &c.Certificates[1]);
    EXPECT_EQ(c.byID("nobody"), nullptr);
    EXPECT_EQ(&c.issuerOf(c.Certificates[0]), &c.Certificates[1]);
    // A root is its own issuer.
    EXPECT_EQ(&c.issuerOf(c.Certificates[1]), &c.Certificates[1]);

    // Lookups go by index, so a copy answers with its own entries.
    const VerifiedCatalog copy = c;
    EXPECT_EQ(copy.byID("mid"), &copy.Certificates[0]);
}

// The largest catalog there may be: a root and 63 intermediates.
TEST_F(CatalogTest, SixtyFourCertificates) {
    // One root plus mid-1 to mid-63 gives exactly 64 entries.
    CatalogDoc doc{.certificates = {{.id = "root", .der = chain().root.der}}};
    for (int i = 1; i < 64; ++i) {
        const std::string id = "mid-" + std::to_string(i);
        doc.certificates.push_back({.id = id,
                                    .der = test::issue({.commonName = id, .keySlot = 1}, chain().root).der,
                                    .role = "intermediate",
                                    .issuerId = "root"});
    }
    auto result = writeAndLoad(doc);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->ByID.size(), 64u);
}

// --- path lengths and cycles --------------------------------------------------------------

TEST_F(CatalogTest, PathLengthsAndCycles) {
    // keySlot 2 keeps this root's key apart from chain()'s keys.
    const auto rootWith = [](std::optional<int> limit) {
        return test::makeRoot({.commonName = "PL Root", .keySlot = 2, .pathLength = limit});
    };
    // An entry with an issuer is an intermediate, and one without is a root.
    const auto entry = [](const char* id, const TestCert& cert, const char* issuer) {
        return CatalogEntry{
            .id = id, .der = cert.der, .role = issuer ? "intermediate" : "root", .issuerId = issuer ? issuer : ""};
    };
    struct Case {
        const char* label;
        std::optional<int> rootLimit;
        std::optional<int> upperLimit;
        bool lower;  // a second intermediate below the upper one
        std::string expected;
    };
    // A limit counts the CAs allowed below the certificate that holds it. Root limit 1 over upper
    // and lower fails because lower is the second CA below the root. An intermediate with limit 0
    // is accepted alone, but not with lower beneath it.
    const Case cases[] = {
        {"root_limit_0_over_intermediate", 0, std::nullopt, false, "CA_PATH_LENGTH_INVALID"},
        {"root_limit_1_over_intermediate", 1, std::nullopt, false, ""},
        {"root_limit_1_over_two_intermediates", 1, std::nullopt, true, "CA_PATH_LENGTH_INVALID"},
        {"root_limit_2_over_two_intermediates", 2, std::nullopt, true, ""},
        {"intermediate_limit_0_over_intermediate", std::nullopt, 0, true, "CA_PATH_LENGTH_INVALID"},
        {"intermediate_limit_0_alone", std::nullopt, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TestCert root = rootWith(c.rootLimit);
        const TestCert upper = test::issue({.commonName = "PL Upper", .keySlot = 3, .pathLength = c.upperLimit}, root);
        CatalogDoc doc{.certificates = {entry("root", root, nullptr), entry("upper", upper, "root")}};
        if (c.lower) {
            doc.certificates.push_back(
                entry("lower", test::issue({.commonName = "PL Lower", .keySlot = 4}, upper), "upper"));
        }
        expectOutcome(writeAndLoad(doc), c.expected);
    }

    {
        SCOPED_TRACE("two intermediates issuing each other");
        // Each names and is signed by the other, so names and signatures pass.
        const TestCert seedB = test::makeRoot({.commonName = "Cycle B", .keySlot = 6});
        const TestCert a = test::issue({.commonName = "Cycle A", .keySlot = 5}, seedB);
        const TestCert b = test::issue({.commonName = "Cycle B", .keySlot = 6}, a);
        CatalogDoc doc{
            .certificates = {{.id = "root", .der = chain().root.der}, entry("a", a, "b"), entry("b", b, "a")}};
        // Neither a nor b leads up to a root, so the issuer walk reports a cycle.
        expectOutcome(writeAndLoad(doc), "ISSUER_CYCLE");
    }
}

// --- key strength ------------------------------------------------------------------------------

// A key too weak to trust refuses its certificate whatever its role and
// lifecycle; the accepted edges pass.
TEST_F(CatalogTest, WeakCaKeys) {
    struct Case {
        const char* label;
        KeyType key;
        std::string reason;  // empty: accepted
    };
    // The cases sit around the bounds: RSA 2047 bits is refused and 2048 accepted; P-192,
    // secp256k1 and a P-256 key with explicit parameters are refused; P-256, P-384, P-521 and
    // Ed25519 pass. The reason text names the size, the curve or its OID.
    const Case cases[] = {
        {"rsa_1024", KeyType::rsa1024, "RSA 1024 bits"},
        {"rsa_2047", KeyType::rsa2047, "RSA 2047 bits"},
        {"p192", KeyType::ecdsaP192, "curve P-192"},
        {"secp256k1", KeyType::ecdsaSecp256k1, "curve 1.3.132.0.10"},
        {"p256_explicit_parameters", KeyType::ecdsaP256Explicit, "explicit curve parameters"},
        {"rsa_2048", KeyType::rsa2048, ""},
        {"p256", KeyType::ecdsaP256, ""},
        {"p384", KeyType::ecdsaP384, ""},
        {"p521", KeyType::ecdsaP521, ""},
        {"ed25519", KeyType::ed25519, ""},
    };
    const auto expected = [](const Case& c, const std::string& id) {
        // An empty reason means success; otherwise the reason comes after the code and the entry's
        // id.
        return c.reason.empty() ? "" : "CA_PUBLIC_KEY_WEAK: " + id + ": " + c.reason;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TestCert root = test::makeRoot({.commonName = "Key Root", .key = c.key, .keySlot = 20});
        // A weak key is refused in every lifecycle alike.
        for (const char* lifecycle : {"active", "retained_legacy", "retired"}) {
            SCOPED_TRACE(lifecycle);
            expectOutcome(writeAndLoad({.certificates = {{.id = "root", .der = root.der, .lifecycle = lifecycle}}}),
                          expected(c, "root"));
        }
        SCOPED_TRACE("intermediate under a strong root");
        CatalogDoc doc = twoLevelCatalog();
        // The same key types for an intermediate under chain()'s root, reported under the id mid.
        doc.certificates[1].der =
            test::issue({.commonName = "Test Mid", .key = c.key, .keySlot = 20}, chain().root).der;
        expectOutcome(writeAndLoad(doc), expected(c, "mid"));
    }
}

// The key is tested right after the CA constraints, within the first pass.
TEST_F(CatalogTest, WeakCaKeyAmongTheOtherChecks) {
    const CertSpec weak{.commonName = "Weak Root", .key = KeyType::rsa1024, .keySlot = 21};
    struct Case {
        const char* label;
        std::function<CatalogDoc(const Time& now)> doc;
        std::string expected;
    };
    // The order inside the first pass: CA constraints come before the key; the key comes before
    // the validity of an active CA and before the signature; and a later entry's weak key beats an
    // earlier entry's missing issuer, because issuers belong to the second pass.
    const Case cases[] = {
        {"not a CA comes first",
         [&](const Time&) {
             CertSpec spec = weak;
             spec.ca = false;
             return CatalogDoc{.certificates = {{.id = "weak", .der = test::makeRoot(spec).der}}};
         },
         "CA_CONSTRAINTS_INVALID"},
        {"before the validity of an active CA",
         [&](const Time& now) {
             CertSpec spec = weak;
             spec.notBefore = now.addSeconds(-7200);
             spec.notAfter = now.addSeconds(-3600);
             return CatalogDoc{.certificates = {{.id = "weak", .der = test::makeRoot(spec).der}}};
         },
         "CA_PUBLIC_KEY_WEAK: weak: RSA 1024 bits"},
        {"before the signature",
         [&](const Time&) {
             CertSpec spec = weak;
             spec.hash = test::Hash::sha1;
             return CatalogDoc{.certificates = {{.id = "weak", .der = test::makeRoot(spec).der}}};
         },
         "CA_PUBLIC_KEY_WEAK: weak: RSA 1024 bits"},
        {"a late weak key before an early issuer problem",
         [&](const Time&) {
             CatalogDoc doc = twoLevelCatalog();
             doc.certificates[1].issuerId = "nobody";
             doc.certificates.push_back({.id = "weak", .der = test::makeRoot(weak).der});
             return doc;
         },
         "CA_PUBLIC_KEY_WEAK: weak: RSA 1024 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectOutcome(writeAndLoad(c.doc(now)), c.expected);
    }
}

// --- ML-DSA ----------------------------------------------------------------------------------

TEST_F(CatalogTest, MlDsaOnlyInThePqcProfile) {
    // The ML-DSA certificates are read from fixture files under VEXA_FIXTURES.
    const auto fixture = [](const char* name) { return readBytes(std::string(VEXA_FIXTURES) + "/mldsa/" + name); };
    const Bytes root87 = fixture("mldsa87-root.der");
    const Bytes mid65 = fixture("mldsa65-intermediate.der");
    const Bytes root44 = fixture("mldsa44-root.der");
    struct Case {
        const char* label;
        std::vector<std::string> rootProfiles;
        std::vector<std::string> midProfiles;
        std::string expected;
    };
    // An ML-DSA entry must list the pqc profile alone; adding standard, or using standard only, is
    // refused.
    const Case cases[] = {
        {"pqc_only", {"pqc"}, {"pqc"}, ""},
        {"root_in_both_profiles", {"pqc", "standard"}, {"pqc"}, "MLDSA_REQUIRES_EXPLICIT_PQC_PROFILE"},
        {"intermediate_in_standard", {"pqc"}, {"standard"}, "MLDSA_REQUIRES_EXPLICIT_PQC_PROFILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CatalogDoc doc{
            .certificates = {
                {.id = "root87", .der = root87, .profiles = c.rootProfiles},
                {.id = "mid65", .der = mid65, .role = "intermediate", .issuerId = "root87", .profiles = c.midProfiles},
                {.id = "root44", .der = root44, .profiles = {"pqc"}},
            }};
        expectOutcome(writeAndLoad(doc), c.expected);
    }
    {
        SCOPED_TRACE("intermediate under another ML-DSA root");
        // Same organisation, other root: the names differ, so the issuer test refuses it first.
        CatalogDoc doc{
            .certificates = {
                {.id = "root44", .der = root44, .profiles = {"pqc"}},
                {.id = "mid65", .der = mid65, .role = "intermediate", .issuerId = "root44", .profiles = {"pqc"}}}};
        expectOutcome(writeAndLoad(doc), "INTERMEDIATE_ISSUER_MISMATCH");
    }
}

// --- pin, release pin and signature ------------------------------------------------------------

TEST_F(CatalogTest, PinAndReleasePin) {
    // One catalog is written once, and only the pins vary. other is a well-formed digest of
    // different bytes.
    const WrittenCatalog c = test::writeCatalog(freshDir(), twoLevelCatalog());
    const std::string other = test::sha256Hex(toBytes("another catalog"));
    struct Case {
        const char* label;
        std::string releasePin;
        std::string pin;
        std::string expected;
    };
    // Without a release pin, a pin is required and must match exactly in lower case. With one, an
    // empty pin means the release pin is used, and any given pin must be identical to it, even
    // when it matches the file.
    const Case cases[] = {
        {"development_no_pin", "", "", "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {"development_pin", "", c.sha256, ""},
        {"development_pin_upper_case", "", upper(c.sha256), "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {"development_other_pin", "", other, "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {"development_pin_not_hex", "", "sha256:" + c.sha256, "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {"release_no_pin", c.sha256, "", ""},
        {"release_same_pin", c.sha256, c.sha256, ""},
        {"release_pin_upper_case", c.sha256, upper(c.sha256), "RELEASE_CATALOG_PIN_OVERRIDE_REFUSED"},
        // The catalog matches the given pin, but the build accepts only its own.
        {"release_override", other, c.sha256, "RELEASE_CATALOG_PIN_OVERRIDE_REFUSED"},
        {"release_other_catalog", other, "", "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        auto result = catalog_detail::loadCatalog(c.path, k.pin, "", "", now, k.releasePin);
        expectOutcome(result, k.expected);
        if (result) {
            EXPECT_EQ(result->SHA256, c.sha256);
        }
    }
}

TEST_F(CatalogTest, DetachedSignature) {
    const std::string dir = freshDir();
    const WrittenCatalog c = test::writeCatalog(dir, twoLevelCatalog());
    const Bytes catalog = readBytes(c.path);
    // The second signature uses the key of slot 1; the third is a valid signature over other
    // bytes.
    const Ed25519Signature good = signEd25519(catalog);
    const Ed25519Signature otherKey = signEd25519(catalog, 1);
    const Ed25519Signature otherText = signEd25519(toBytes("something else"));

    const auto sigFile = [&](const std::string& name, ByteView bytes) {
        test::writeFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    const std::string goodSig = sigFile("good.sig", good.signature);
    Bytes longer = good.signature;
    // One byte more, or one less, than the 64 bytes of an Ed25519 signature.
    longer.push_back(0);
    const std::string sig65 = sigFile("65.sig", longer);
    const std::string sig63 = sigFile("63.sig", ByteView(good.signature).first(63));
    const std::string textSig = sigFile("text.sig", otherText.signature);
    // A link to the good signature, refused because the signature file itself may not be a link.
    ASSERT_EQ(::symlink(goodSig.c_str(), (dir + "/link.sig").c_str()), 0);

    struct Case {
        const char* label;
        std::string signature;
        std::string key;
        std::string expected;
    };
    // The key must be 64 hex digits, and upper case is accepted here, unlike pins. substr(2) drops
    // a byte and leaves 31 bytes; substr(1) leaves an odd count; 'g' is not a hex digit.
    const Case cases[] = {
        {"valid", goodSig, good.publicKeyHex, ""},
        {"key_upper_case", goodSig, upper(good.publicKeyHex), ""},
        {"signature_without_key", goodSig, "", "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"key_without_signature", "", good.publicKeyHex, "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"key_31_bytes", goodSig, good.publicKeyHex.substr(2), "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"key_odd_digits", goodSig, good.publicKeyHex.substr(1), "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"key_not_hex", goodSig, std::string(64, 'g'), "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"signature_63_bytes", sig63, good.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"signature_65_bytes", sig65, good.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"signature_missing", dir + "/absent.sig", good.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"signature_through_symlink", dir + "/link.sig", good.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"signature_is_directory", dir, good.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"other_key", goodSig, otherKey.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
        {"signature_over_other_bytes", textSig, otherText.publicKeyHex, "CATALOG_SIGNATURE_INVALID"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        auto result = catalog_detail::loadCatalog(c.path, c.sha256, k.signature, k.key, now, "");
        expectOutcome(result, k.expected);
        if (result) {
            EXPECT_EQ(termText(result->Authority), "exact_sha256_pin_and_ed25519");
        }
    }

    // The pin is tested before the signature, the signature before the document.
    auto wrongPin = catalog_detail::loadCatalog(c.path, std::string(64, 'a'), goodSig, good.publicKeyHex, now, "");
    expectOutcome(wrongPin, "CATALOG_PIN_REQUIRED_OR_MISMATCH");
    const WrittenCatalog broken = test::writeCatalogText(freshDir(), "{\"schema\": ");
    auto badSignature = catalog_detail::loadCatalog(broken.path, broken.sha256, goodSig, good.publicKeyHex, now, "");
    expectOutcome(badSignature, "CATALOG_SIGNATURE_INVALID");
    auto badJson = catalog_detail::loadCatalog(broken.path, broken.sha256, "", "", now, "");
    ASSERT_FALSE(badJson);
    EXPECT_FALSE(badJson.error().text().starts_with("CATALOG_")) << badJson.error().text();
}

// The catalog's own path: made absolute, read once within its bound.
TEST_F(CatalogTest, CatalogFile) {
    const std::string dir = freshDir();
    const WrittenCatalog c = test::writeCatalog(dir, twoLevelCatalog());

    // Relative to the working directory.
    const auto cwd = std::filesystem::current_path();
    // The working directory is restored before anything is checked, so a failing case does not
    // leave other tests running elsewhere.
    std::filesystem::current_path(dir);
    auto relative = catalog_detail::loadCatalog("./sub/../catalog.json", c.sha256, "", "", now, "");
    std::filesystem::current_path(cwd);
    expectOutcome(relative, "");

    // A catalog in a directory reached through a symbolic link is accepted.
    const std::string linked = freshDir() + "/linked";
    // A link in a directory above the catalog is accepted.
    ASSERT_EQ(::symlink(dir.c_str(), linked.c_str()), 0);
    expectOutcome(catalog_detail::loadCatalog(linked + "/catalog.json", c.sha256, "", "", now, ""), "");

    // The catalog file itself may not be a link, and must exist.
    ASSERT_EQ(::symlink(c.path.c_str(), (dir + "/link.json").c_str()), 0);
    expectOutcome(catalog_detail::loadCatalog(dir + "/link.json", c.sha256, "", "", now, ""),
                  "INPUT_NOT_BOUNDED_REGULAR_FILE");
    auto missing = catalog_detail::loadCatalog(dir + "/absent.json", c.sha256, "", "", now, "");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notFound()) << missing.error().text();
}

// --- inside ----------------------------------------------------------------------------------------

TEST(Inside, ResolvesBelowTheBase) {
    TempDir dir;
    const std::string& base = dir.path();
    std::filesystem::create_directories(base + "/sub/deeper");
    std::filesystem::create_directories(base + "/real");
    test::writeFile(base + "/x.der", toBytes("x"));
    test::writeFile(base + "/sub/deeper/y.der", toBytes("y"));
    test::writeFile(base + "/real/z.der", toBytes("z"));
    ASSERT_EQ(::symlink((base + "/x.der").c_str(), (base + "/link.der").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/linkdir").c_str()), 0);

    struct Case {
        std::string relative;
        std::string expected;  // a path below base (without "base/"), or an error code
    };
    // Paths are cleaned lexically first. "." and "sub/.." clean to the base itself and count as
    // escapes. Backslashes, a drive-like "c:" and an embedded NUL are invalid. A link as the file
    // or as any directory below the base is refused.
    const Case cases[] = {
        {"x.der", "x.der"},
        {"./x.der", "x.der"},
        {"sub/../x.der", "x.der"},
        {"sub//deeper/./y.der", "sub/deeper/y.der"},
        {"", "INVALID_CERTIFICATE_PATH"},
        {"/etc/hosts", "INVALID_CERTIFICATE_PATH"},
        {"sub\\x.der", "INVALID_CERTIFICATE_PATH"},
        {"c:x.der", "INVALID_CERTIFICATE_PATH"},
        {std::string("x.der\0/../y", 11), "INVALID_CERTIFICATE_PATH"},
        {".", "CERTIFICATE_PATH_ESCAPE"},
        {"..", "CERTIFICATE_PATH_ESCAPE"},
        {"sub/..", "CERTIFICATE_PATH_ESCAPE"},
        {"sub/../../x.der", "CERTIFICATE_PATH_ESCAPE"},
        {"../x.der", "CERTIFICATE_PATH_ESCAPE"},
        {"link.der", "CERTIFICATE_SYMLINK"},
        {"linkdir/z.der", "CERTIFICATE_SYMLINK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        auto path = inside(base, c.relative);
        // An expectation starting with an upper-case letter is an error code; anything else is a
        // path below the base.
        if (std::isupper(static_cast<unsigned char>(c.expected.front()))) {
            ASSERT_FALSE(path) << *path;
            EXPECT_EQ(path.error().text(), c.expected);
        } else {
            ASSERT_TRUE(path) << path.error().text();
            EXPECT_EQ(*path, base + "/" + c.expected);
        }
    }

    // Every element below the base must exist; the platform's error is passed on.
    auto missing = inside(base, "none/x.der");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notFound());
    EXPECT_EQ(missing.error().text(), "lstat " + base + "/none/x.der: No such file or directory");
}

TEST(Identifier, Pattern) {
    // Lower-case letters, digits, "-" and "_", starting with a letter or digit, for 1 to 64
    // characters.
    for (const char* good : {"a", "0", "a-b_c", "9_", "abcdefghijklmnopqrstuvwxyz-0123456789_"}) {
        EXPECT_TRUE(validIdentifier(good)) << good;
    }
    EXPECT_TRUE(validIdentifier(std::string(64, 'z')));
    for (std::string bad : {"", "-a", "_a", "A", "a.b", "a b", "a\n", "\na", "é"}) {
        EXPECT_FALSE(validIdentifier(bad)) << bad;
    }
    EXPECT_FALSE(validIdentifier(std::string(65, 'z')));
    // An embedded NUL is refused, even though the characters on either side of it are valid.
    EXPECT_FALSE(validIdentifier(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vexa
