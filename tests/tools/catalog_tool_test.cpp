// The publisher's program, run as a program: the round trip to the
// installer, the exit codes of check, diff, refused manifests, and that no
// key, signature or catalog is ever written over.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/catalog_writer.hpp"
#include "tool_fixture.hpp"

namespace vexa::test {
namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Entries of a directory whose names start with a dot: staging left behind.
std::vector<std::string> hiddenEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".")) names.push_back(name);
    }
    return names;
}

TEST(CatalogTool, BuiltAndSignedCatalogIsAcceptedByTheInstaller) {
    PublisherFixture f;
    TempDir home;
    writeText(f.dir / "passphrase", "correct horse battery staple\n", 0600);

    auto key = runTool({"keygen", "--out", f.dir / "signing.pem", "--passphrase-file", f.dir / "passphrase"});
    ASSERT_EQ(key.exitCode, 0) << key.err;
    const std::string publicKey = lastLine(key.out);
    EXPECT_EQ(publicKey.size(), 64u);
    EXPECT_EQ(modeOf(f.dir / "signing.pem"), 0600u);
    EXPECT_TRUE(readText(f.dir / "signing.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));

    auto built = runTool({"build", f.writeManifest(f.manifest()), "--out", f.dir / "published"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const std::string pin = lastLine(built.out);
    EXPECT_EQ(pin, sha256Hex(readBytes(f.dir / "published/catalog.json")));
    // The root moved before the intermediate it issued; PEM became DER.
    const nlohmann::json catalog = parseJson(readText(f.dir / "published/catalog.json"));
    EXPECT_EQ(catalog["certificates"][0]["id"], "tool-root");
    EXPECT_EQ(catalog["certificates"][1]["id"], "tool-issuing");
    EXPECT_EQ(readBytes(f.dir / "published/tool-root.der"), f.root.der);
    EXPECT_EQ(catalog["certificates"][0]["sha256"], sha256Hex(f.root.der));
    EXPECT_TRUE(hiddenEntries(f.dir.path()).empty());

    auto signedCatalog = runTool({"sign", "--catalog", f.dir / "published/catalog.json", "--key", f.dir / "signing.pem",
                                  "--out", f.dir / "catalog.sig", "--passphrase-file", f.dir / "passphrase"});
    ASSERT_EQ(signedCatalog.exitCode, 0) << signedCatalog.err;
    EXPECT_EQ(readBytes(f.dir / "catalog.sig").size(), 64u);

    const std::vector<std::string> pinned{
        "--catalog",           f.dir / "published/catalog.json", "--catalog-sha256", pin, "--catalog-signature",
        f.dir / "catalog.sig", "--catalog-public-key",           publicKey};
    for (const std::string command : {"verify", "plan"}) {
        std::vector<std::string> args{command};
        args.insert(args.end(), pinned.begin(), pinned.end());
        auto run = runInstaller(args, home.path());
        EXPECT_EQ(run.exitCode, 0) << command << ": " << run.out;
        const nlohmann::json receipt = parseJson(run.out);
        EXPECT_EQ(receipt["catalog_sha256"], pin);
        EXPECT_EQ(receipt["catalog_authority"], "exact_sha256_pin_and_ed25519");
        if (command == "plan") {
            ASSERT_EQ(receipt["actions"].size(), 2u) << run.out;
            EXPECT_EQ(receipt["actions"][0]["id"], "tool-root");
            EXPECT_EQ(receipt["actions"][0]["action"], "add");
        }
    }

    std::vector<std::string> check{"check"};
    check.insert(check.end(), pinned.begin(), pinned.end());
    auto checked = runTool(check);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;

    // The same key read with the wrong passphrase signs nothing.
    writeText(f.dir / "wrong", "not it\n", 0600);
    auto wrong = runTool({"sign", "--catalog", f.dir / "published/catalog.json", "--key", f.dir / "signing.pem",
                          "--out", f.dir / "other.sig", "--passphrase-file", f.dir / "wrong"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("signing.pem"), std::string::npos) << wrong.err;
    EXPECT_FALSE(exists(f.dir / "other.sig"));
}

TEST(CatalogTool, KeysSignaturesAndCatalogsAreNeverWrittenOver) {
    PublisherFixture f;
    writeText(f.dir / "key.pem", "precious\n", 0600);
    auto key = runTool({"keygen", "--out", f.dir / "key.pem", "--no-passphrase"});
    EXPECT_EQ(key.exitCode, 1);
    EXPECT_NE(key.err.find(f.dir / "key.pem"), std::string::npos) << key.err;
    EXPECT_EQ(readText(f.dir / "key.pem"), "precious\n");

    // A dangling link is a taken name too; nothing is created where it points.
    ASSERT_EQ(::symlink((f.dir / "elsewhere.pem").c_str(), (f.dir / "link.pem").c_str()), 0);
    EXPECT_EQ(runTool({"keygen", "--out", f.dir / "link.pem", "--no-passphrase"}).exitCode, 1);
    EXPECT_FALSE(exists(f.dir / "elsewhere.pem"));

    ASSERT_EQ(runTool({"keygen", "--out", f.dir / "real.pem", "--no-passphrase"}).exitCode, 0);
    EXPECT_TRUE(readText(f.dir / "real.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    ASSERT_EQ(runTool({"build", f.writeManifest(f.manifest()), "--out", f.dir / "cat"}).exitCode, 0);
    writeText(f.dir / "cat.sig", "old signature", 0644);
    auto sig = runTool(
        {"sign", "--catalog", f.dir / "cat/catalog.json", "--key", f.dir / "real.pem", "--out", f.dir / "cat.sig"});
    EXPECT_EQ(sig.exitCode, 1);
    EXPECT_EQ(readText(f.dir / "cat.sig"), "old signature");

    const std::string before = readText(f.dir / "cat/catalog.json");
    auto again = runTool({"build", f.dir / "catalog-manifest.json", "--out", f.dir / "cat"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    EXPECT_EQ(readText(f.dir / "cat/catalog.json"), before);

    // Without a terminal and without a passphrase source, keygen asks for one.
    auto noPassphrase = runTool({"keygen", "--out", f.dir / "new.pem"});
    EXPECT_EQ(noPassphrase.exitCode, 1);
    EXPECT_NE(noPassphrase.err.find("--no-passphrase"), std::string::npos) << noPassphrase.err;
    EXPECT_FALSE(exists(f.dir / "new.pem"));
    EXPECT_TRUE(hiddenEntries(f.dir.path()).empty());
}

TEST(CatalogTool, UsageErrorsExit64AndHelpAndVersionExit0) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        bool toStdout;
    };
    const std::vector<Case> cases{
        {{}, 64, false},
        {{"publish"}, 64, false},
        {{"keygen"}, 64, false},
        {{"keygen", "--out"}, 64, false},
        {{"build", "m.json"}, 64, false},
        {{"check", "--catalog", "c.json", "--warn-days", "-1"}, 64, false},
        {{"check", "--catalog", "c.json", "--bogus"}, 64, false},
        {{"diff", "only-one"}, 64, false},
        {{"--help"}, 0, true},
        {{"check", "--help"}, 0, true},
        {{"--version"}, 0, true},
    };
    for (const Case& c : cases) {
        auto r = runTool(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out.empty(), !c.toStdout) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err.empty(), c.toStdout) << testing::PrintToString(c.args);
    }
}

// check: 0 clean, 1 refused with the installer's own error text, 2 warnings.
TEST(CatalogTool, CheckExitCodes) {
    TempDir dir;
    TempDir home;
    const Time now = vexa::now();
    TestCert root = makeRoot({.commonName = "Check Root", .keySlot = 41});
    TestCert shortLived =
        makeRoot({.commonName = "Check Short", .keySlot = 42, .notAfter = now.addSeconds(10 * 86400)});
    const std::optional<Time> later = now.addSeconds(300 * 86400);
    const WrittenCatalog clean =
        writeCatalog(dir / "clean", {.expiresAt = later, .certificates = {{.id = "root", .der = root.der}}});
    const WrittenCatalog expiring = writeCatalog(
        dir / "expiring", {.expiresAt = now.addSeconds(5 * 86400), .certificates = {{.id = "root", .der = root.der}}});
    const WrittenCatalog certEnding =
        writeCatalog(dir / "cert-ending",
                     {.expiresAt = later,
                      .certificates = {{.id = "root", .der = root.der}, {.id = "short", .der = shortLived.der}}});
    const WrittenCatalog weakKey = writeCatalog(
        dir / "weak-key",
        {.expiresAt = later,
         .certificates = {{.id = "root", .der = makeRoot({.commonName = "Check Weak", .key = KeyType::rsa1024}).der}}});
    // Only retained certificates: verification passes, but every profile is empty.
    const WrittenCatalog noActive = writeCatalog(
        dir / "no-active",
        {.expiresAt = later, .certificates = {{.id = "root", .der = root.der, .lifecycle = "retained_legacy"}}});

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int exit;
        std::string status;
        std::string error;  // the installer's error text, when refused
    };
    const std::vector<Case> cases{
        {"clean", {"--catalog", clean.path, "--catalog-sha256", clean.sha256}, 0, "accepted", ""},
        {"wrong pin",
         {"--catalog", clean.path, "--catalog-sha256", expiring.sha256},
         1,
         "refused",
         "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {"key without signature",
         {"--catalog", clean.path, "--catalog-sha256", clean.sha256, "--catalog-public-key", std::string(64, 'a')},
         1,
         "refused",
         "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {"weak key",
         {"--catalog", weakKey.path, "--catalog-sha256", weakKey.sha256},
         1,
         "refused",
         "CA_PUBLIC_KEY_WEAK: root: RSA 1024 bits"},
        {"no active certificate",
         {"--catalog", noActive.path, "--catalog-sha256", noActive.sha256},
         1,
         "refused",
         "PROFILE_EMPTY: no active certificate in any profile"},
        {"catalog expires",
         {"--catalog", expiring.path, "--catalog-sha256", expiring.sha256},
         2,
         "accepted_with_warnings",
         ""},
        {"certificate ends",
         {"--catalog", certEnding.path, "--catalog-sha256", certEnding.sha256},
         2,
         "accepted_with_warnings",
         ""},
        {"certificate ends beyond the window",
         {"--catalog", certEnding.path, "--catalog-sha256", certEnding.sha256, "--warn-days", "9"},
         0,
         "accepted",
         ""},
        {"missing catalog",
         {"--catalog", dir / "none.json", "--catalog-sha256", clean.sha256},
         1,
         "refused",
         "lstat " + dir / "none.json" + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto text = runTool(args);
        EXPECT_EQ(text.exitCode, c.exit) << c.name << ": " << text.err;
        args.push_back("--json");
        auto json = runTool(args);
        EXPECT_EQ(json.exitCode, c.exit) << c.name;
        const nlohmann::json report = parseJson(json.out);
        EXPECT_EQ(report["status"], c.status) << c.name << ": " << json.out;
        if (c.exit != 1) {
            EXPECT_TRUE(text.err.empty()) << c.name << ": " << text.err;
            EXPECT_EQ(report["warnings"].empty(), c.exit == 0) << c.name;
            continue;
        }
        EXPECT_EQ(report["error"], c.error) << c.name;
        EXPECT_NE(text.err.find(c.error), std::string::npos) << c.name << ": " << text.err;
        if (c.name == "no active certificate") continue;
        // The installer refuses with the very same text.
        std::vector<std::string> verify{"verify"};
        verify.insert(verify.end(), c.args.begin(), c.args.end());
        auto installer = runInstaller(verify, home.path());
        EXPECT_EQ(installer.exitCode, 1) << c.name;
        EXPECT_EQ(parseJson(installer.out)["error"], c.error) << c.name;
    }

    auto warned = runTool({"check", "--catalog", certEnding.path, "--catalog-sha256", certEnding.sha256, "--json"});
    const nlohmann::json report = parseJson(warned.out);
    ASSERT_EQ(report["warnings"].size(), 1u) << warned.out;
    EXPECT_EQ(report["warnings"][0]["kind"], "certificate_expires_soon");
    EXPECT_EQ(report["warnings"][0]["id"], "short");
    // Ten days from when the certificate was made, less the seconds since.
    EXPECT_GE(report["warnings"][0]["days_left"], 9);
    EXPECT_LE(report["warnings"][0]["days_left"], 10);
}

TEST(CatalogTool, DiffReportsWhatMovingToTheNewCatalogDoes) {
    TempDir dir;
    TestCert root = makeRoot({.commonName = "Diff Root", .keySlot = 51});
    TestCert issuing = issue({.commonName = "Diff Issuing", .keySlot = 52}, root);
    TestCert reissued = issue({.commonName = "Diff Issuing", .keySlot = 52}, root);
    TestCert legacy = makeRoot({.commonName = "Diff Legacy", .keySlot = 53});
    TestCert gone = makeRoot({.commonName = "Diff Gone", .keySlot = 54});
    TestCert fresh = makeRoot({.commonName = "Diff Fresh", .keySlot = 55});
    TestCert spare = makeRoot({.commonName = "Diff Spare", .keySlot = 56});

    const CatalogDoc before{
        .version = 4,
        .certificates = {{.id = "root", .der = root.der},
                         {.id = "issuing", .der = issuing.der, .role = "intermediate", .issuerId = "root"},
                         {.id = "legacy", .der = legacy.der, .lifecycle = "retained_legacy"},
                         {.id = "gone", .der = gone.der},
                         {.id = "spare", .der = spare.der, .profiles = {"standard"}}}};
    const CatalogDoc after{
        .version = 5,
        .certificates = {{.id = "root", .der = root.der},
                         {.id = "issuing", .der = reissued.der, .role = "intermediate", .issuerId = "root"},
                         {.id = "legacy", .der = legacy.der, .lifecycle = "retired", .cleanupAllowed = true},
                         {.id = "fresh", .der = fresh.der},
                         {.id = "spare", .der = spare.der, .profiles = {"pqc", "standard"}}}};
    const WrittenCatalog oldCatalog = writeCatalog(dir / "old", before);
    writeCatalog(dir / "new", after);

    // A directory stands for its catalog.json.
    auto r = runTool({"diff", oldCatalog.path, dir / "new", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json report = parseJson(r.out);
    std::map<std::string, std::vector<std::string>> effects;
    for (const auto& c : report["certificates"]) effects[c["id"]] = c["effects"].get<std::vector<std::string>>();
    const std::map<std::string, std::vector<std::string>> expected{
        {"issuing", {"digest_changed"}},
        {"legacy", {"retired", "removed_by_cleanup", "lifecycle_changed", "cleanup_changed"}},
        {"fresh", {"newly_installed"}},
        {"spare", {"profiles_changed"}},
        {"gone", {"dropped_from_catalog"}},
    };
    EXPECT_EQ(effects, expected) << r.out;
    EXPECT_EQ(report["unchanged_certificates"], 1);
    EXPECT_EQ(report["old"]["sha256"], oldCatalog.sha256);
    ASSERT_FALSE(report["catalog_changes"].empty());
    EXPECT_EQ(report["catalog_changes"][0]["field"], "version");
    EXPECT_EQ(report["catalog_changes"][0]["new"], "5");
    EXPECT_EQ(report["certificates"][2]["id"], "fresh");
    EXPECT_TRUE(report["certificates"][2]["old"].is_null());  // not in OLD
    EXPECT_EQ(report["certificates"][4]["id"], "gone");
    EXPECT_TRUE(report["certificates"][4]["new"].is_null());  // not in NEW

    auto text = runTool({"diff", oldCatalog.path, dir / "new"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("version: 4 -> 5"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("fresh: newly_installed"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("legacy: retired removed_by_cleanup"), std::string::npos) << text.out;

    // The same catalog twice: nothing changes. A broken one: a clear error.
    auto same = runTool({"diff", oldCatalog.path, oldCatalog.path, "--json"});
    EXPECT_TRUE(parseJson(same.out)["certificates"].empty());
    writeText(dir / "broken.json", "{\"schema\": \"VEXA.CertificateCatalog.v1\", \"extra\": 1}");
    auto broken = runTool({"diff", oldCatalog.path, dir / "broken.json"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find(dir / "broken.json" + ": json: unknown field \"extra\""), std::string::npos)
        << broken.err;
}

// Each rule class of the installer's verification, found in a manifest:
// nothing is written, and the message names the entry and the rule.
TEST(CatalogTool, BuildRefusesWhatTheInstallerWouldRefuse) {
    PublisherFixture f;
    const Time now = vexa::now();
    TestCert leaf = makeRoot({.commonName = "Not A CA", .keySlot = 61, .ca = false});
    TestCert expired = makeRoot({.commonName = "Expired",
                                 .keySlot = 62,
                                 .notBefore = now.addSeconds(-3 * 86400),
                                 .notAfter = now.addSeconds(-86400)});
    TestCert stranger = makeRoot({.commonName = "Stranger", .keySlot = 63});
    TestCert limited = makeRoot({.commonName = "Limited", .keySlot = 64, .pathLength = 0});
    TestCert underLimited = issue({.commonName = "Under Limited", .keySlot = 65}, limited);
    TestCert weak = makeRoot({.commonName = "Weak", .key = KeyType::ecdsaP192});
    writeFile(f.dir / "leaf.der", leaf.der);
    writeFile(f.dir / "expired.der", expired.der);
    writeFile(f.dir / "stranger.der", stranger.der);
    writeFile(f.dir / "limited.der", limited.der);
    writeFile(f.dir / "under.der", underLimited.der);
    writeFile(f.dir / "weak.der", weak.der);
    writeText(f.dir / "garbage.der", "not a certificate");
    writeText(f.dir / "two.pem", encodeCertificatePem(f.root.der) + encodeCertificatePem(f.issuing.der));

    using Edit = std::function<void(nlohmann::ordered_json&)>;
    auto& base = f;
    const auto cert = [](nlohmann::ordered_json& m, std::size_t i) -> nlohmann::ordered_json& {
        return m["certificates"][i];
    };
    struct Case {
        std::string name;
        Edit edit;
        std::string message;  // expected in the one line on standard error
    };
    const std::vector<Case> cases{
        {"unknown key", [](auto& m) { m["comment"] = "x"; }, "json: unknown field \"comment\""},
        {"schema", [](auto& m) { m["schema"] = "VEXA.CertificateCatalog.v1"; }, "schema: must be"},
        {"catalog id", [](auto& m) { m["catalog_id"] = "Tool"; }, "catalog_id: CATALOG_SHAPE_INVALID"},
        {"expired catalog", [](auto& m) { m["expires_at"] = "2020-01-01T00:00:00Z"; },
         "expires_at: CATALOG_TIME_INVALID"},
        {"identifier", [&](auto& m) { cert(m, 0)["id"] = "Tool_Issuing"; },
         "certificate \"Tool_Issuing\": id: CERTIFICATE_ID_OR_PIN_INVALID"},
        {"same certificate twice",
         [&](auto& m) {
             cert(m, 0)["source"] = "root.pem";
             cert(m, 0)["role"] = "root";
             cert(m, 0)["issuer_id"] = "tool-issuing";
         },
         "certificate \"tool-root\": CERTIFICATE_ID_OR_PIN_INVALID"},
        {"role", [&](auto& m) { cert(m, 1)["role"] = "leaf"; }, "certificate \"tool-root\": CERTIFICATE_ROLE_INVALID"},
        {"lifecycle", [&](auto& m) { cert(m, 1)["lifecycle"] = "current"; },
         "certificate \"tool-root\": CERTIFICATE_LIFECYCLE_INVALID"},
        {"cleanup", [&](auto& m) { cert(m, 1)["cleanup_allowed"] = true; },
         "certificate \"tool-root\": CLEANUP_REQUIRES_RETIREMENT"},
        {"profiles",
         [&](auto& m) {
             cert(m, 0)["profiles"] = {"standard", "standard"};
         },
         "certificate \"tool-issuing\": CERTIFICATE_PROFILE_INVALID"},
        {"missing source", [&](auto& m) { cert(m, 0)["source"] = "nowhere.der"; },
         "certificate \"tool-issuing\": source: " + base.dir / "nowhere.der" + ": lstat"},
        {"two PEM blocks", [&](auto& m) { cert(m, 1)["source"] = "two.pem"; }, "more than one PEM block"},
        {"not a certificate", [&](auto& m) { cert(m, 1)["source"] = "garbage.der"; },
         "certificate \"tool-root\": CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID: tool-root:"},
        {"not a CA", [&](auto& m) { cert(m, 1)["source"] = "leaf.der"; },
         "certificate \"tool-root\": CA_CONSTRAINTS_INVALID"},
        {"weak key", [&](auto& m) { cert(m, 1)["source"] = "weak.der"; },
         "certificate \"tool-root\": CA_PUBLIC_KEY_WEAK: tool-root: curve P-192 (a CA key must be RSA of at least"},
        {"expired active", [&](auto& m) { cert(m, 1)["source"] = "expired.der"; },
         "certificate \"tool-root\": ACTIVE_CA_NOT_CURRENT"},
        {"missing issuer", [&](auto& m) { cert(m, 0)["issuer_id"] = "tool-nobody"; },
         "certificate \"tool-issuing\": ISSUER_MISSING"},
        {"wrong issuer", [&](auto& m) { cert(m, 1)["source"] = "stranger.der"; },
         "certificate \"tool-issuing\": INTERMEDIATE_ISSUER_MISMATCH"},
        {"path length",
         [&](auto& m) {
             cert(m, 0)["source"] = "under.der";
             cert(m, 1)["source"] = "limited.der";
         },
         "certificate \"tool-issuing\": CA_PATH_LENGTH_INVALID"},
        {"retired issuer", [&](auto& m) { cert(m, 1)["lifecycle"] = "retired"; },
         "certificate \"tool-issuing\": RETAINED_CHAIN_USES_RETIRED_CA"},
        {"nothing active",
         [&](auto& m) {
             cert(m, 0)["lifecycle"] = "retained_legacy";
             cert(m, 1)["lifecycle"] = "retained_legacy";
         },
         "PROFILE_EMPTY"},
    };
    for (const Case& c : cases) {
        nlohmann::ordered_json manifest = f.manifest();
        c.edit(manifest);
        const std::string path = f.writeManifest(manifest, "case-manifest.json");
        auto r = runTool({"build", path, "--out", f.dir / "out"});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.name;
        EXPECT_FALSE(exists(f.dir / "out")) << c.name;
        EXPECT_TRUE(hiddenEntries(f.dir.path()).empty()) << c.name;
    }
}

}  // namespace
}  // namespace vexa::test
