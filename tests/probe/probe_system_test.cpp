// The probe against the machine's real consumers, inside a private mount
// namespace: the real update-ca-certificates with the real Java hook, the
// installer putting a root in and taking it out again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/installer_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

constexpr const char* javaHook = "/etc/ca-certificates/update.d/jks-keystore";
constexpr const char* keytool = "/usr/bin/keytool";
constexpr const char* javaKeystore = "/etc/ssl/certs/java/cacerts";
constexpr const char* certutil = "/usr/bin/certutil";
constexpr const char* jvms = "/usr/lib/jvm";

class ProbeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        VEXA_REQUIRE_ROOT();
        if (!fs::exists(javaHook)) GTEST_SKIP() << javaHook << " is missing (package ca-certificates-java)";
        if (!fs::exists(keytool) || !fs::is_regular_file(javaKeystore)) {
            GTEST_SKIP() << keytool << " or " << javaKeystore << " is missing (a Java runtime)";
        }
        // The machine's own hooks run: the Java one has dpkg rebuild the
        // keystore, which writes under /etc, /var/lib and /var/log.
        std::vector<std::string> overlays{"/var/log"};
        if (fs::is_directory(jvms)) overlays.emplace_back(jvms);  // where a test puts a JDK of its own
        auto made = test::Sandbox::create({.overlayEtc = true, .keepHooks = true, .overlays = overlays});
        ASSERT_TRUE(made) << made.error().text();
        box.emplace(std::move(*made));
        home = box->scratch() + "/home";
        fs::create_directories(home);
        first = catalogIn("first", chain.active());
        second = catalogIn("second", chain.retiring());
    }

    test::WrittenCatalog catalogIn(const std::string& name, const test::CatalogDoc& doc) {
        const std::string dir = box->scratch() + "/" + name;
        fs::create_directories(dir);
        return test::writeCatalog(dir, doc);
    }
    std::vector<std::string> env() const { return {"HOME=" + home, "LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }
    void install(const std::string& command, const test::WrittenCatalog& catalog) {
        const test::SandboxResult r =
            box->runProgram({.argv = {VEXA_BINARY, command, "--catalog", catalog.path, "--catalog-sha256",
                                      catalog.sha256, "--scope", "system"},
                             .env = env()});
        ASSERT_EQ(r.exitCode, 0) << r.report();
    }

    struct Probe {
        int exitCode = -1;
        nlohmann::json report;
        std::string text;
        // The verdict of a certificate in the store with this id.
        std::string verdict(const std::string& id, const std::string& store) const {
            for (const auto& c : report.value("certificates", nlohmann::json::array())) {
                if (c.value("id", "") != id) continue;
                for (const auto& v : c["verdicts"]) {
                    if (v.value("store", "") == store) return v.value("verdict", "");
                }
            }
            return "no such store";
        }
        // "kind store certificate" of every finding.
        std::vector<std::string> findings() const {
            std::vector<std::string> out;
            for (const auto& f : report.value("findings", nlohmann::json::array())) {
                out.push_back(f.value("kind", "") + " " + f.value("store", "") + " " + f.value("certificate_id", ""));
            }
            return out;
        }
    };
    Probe probe(const test::WrittenCatalog& catalog, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{VEXA_PROBE,         "--catalog",    catalog.path,
                                      "--catalog-sha256", catalog.sha256, "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const test::SandboxResult r = box->runProgram({.argv = argv, .env = env()});
        EXPECT_TRUE(r.setupError.empty()) << r.report();
        return {r.exitCode, nlohmann::json::parse(r.out, nullptr, false), r.report()};
    }
    // The stores of this machine that never follow the system store, out of
    // the way where a test needs a probe without any finding.
    void hideStoresThatDoNotFollow() {
        if (fs::exists("/usr/bin/node")) box->hide("/usr/bin/node");
    }

    std::optional<test::Sandbox> box;
    std::string home;
    test::ChainCatalogs chain;
    test::WrittenCatalog first;
    test::WrittenCatalog second;
};

const std::string opensslStore = "openssl:/usr/lib/ssl/cert.pem /usr/lib/ssl/certs";
const std::string p11kitStore = "p11-kit:p11-kit trust module";
const std::string javaStore = std::string("java:") + javaKeystore;

// One install, one probe: the root is trusted where the system store is
// followed, and a user database without p11-kit's module does not follow it.
TEST_F(ProbeSystem, AnInstalledRootIsTrustedByTheConsumersThatFollowTheSystemStore) {
    const Probe before = probe(first);
    ASSERT_FALSE(before.report.is_discarded()) << before.text;
    EXPECT_EQ(before.verdict("test-root", javaStore), "absent") << before.text;
    EXPECT_EQ(before.verdict("test-root", opensslStore), "absent") << before.text;

    const std::string db = home + "/.pki/nssdb";
    const bool nss = fs::exists(certutil);
    if (nss) {
        fs::create_directories(db);
        const test::SandboxResult made =
            box->runProgram({.argv = {certutil, "-N", "-d", "sql:" + db, "--empty-password"}, .env = env()});
        ASSERT_EQ(made.exitCode, 0) << made.report();
    }
    install("install", first);
    const Probe after = probe(first);
    ASSERT_FALSE(after.report.is_discarded()) << after.text;
    EXPECT_EQ(after.report["certificates"][0]["reference"], "root");
    EXPECT_EQ(after.verdict("test-root", opensslStore), "trusted") << after.text;
    EXPECT_EQ(after.verdict("test-root", p11kitStore), "trusted") << after.text;
    EXPECT_EQ(after.verdict("test-root", javaStore), "trusted") << after.text;
    // The intermediate is chain material only: no finding for it anywhere,
    // and no consumer that follows the system store lags.
    for (const std::string& f : after.findings()) {
        EXPECT_EQ(f.find("stale"), std::string::npos) << f;
        EXPECT_EQ(f.find("lagging"), std::string::npos) << f;
    }
    if (!nss) GTEST_SKIP() << certutil << " is missing (package libnss3-tools): the user database is not probed";
    EXPECT_EQ(after.exitCode, 2) << after.text;
    EXPECT_EQ(after.verdict("test-root", "nss:" + db), "absent") << after.text;
    const std::vector<std::string> findings = after.findings();
    EXPECT_NE(std::find(findings.begin(), findings.end(), "not_following nss:" + db + " "), findings.end())
        << after.text;
}

TEST_F(ProbeSystem, ARetiredRootCleanedUpIsTrustedByNoConsumer) {
    install("install", first);
    install("cleanup", second);
    hideStoresThatDoNotFollow();
    const Probe p = probe(second);
    EXPECT_EQ(p.report["certificates"][0]["reference"], "absent") << p.text;
    for (const auto& v : p.report["certificates"][0]["verdicts"]) {
        EXPECT_NE(v.value("verdict", ""), "trusted") << v.dump() << "\n" << p.text;
    }
    EXPECT_EQ(p.findings(), std::vector<std::string>{}) << p.text;
    EXPECT_EQ(p.exitCode, 0) << p.text;
}

TEST_F(ProbeSystem, AStaleJavaAliasOfARetiredRootIsReported) {
    hideStoresThatDoNotFollow();
    const std::string pem = box->scratch() + "/retired.pem";
    test::writeText(pem, encodeCertificatePem(chain.root.der));
    const test::SandboxResult seeded =
        box->runProgram({.argv = {keytool, "-importcert", "-noprompt", "-keystore", javaKeystore, "-storepass",
                                  "changeit", "-alias", "debian:left-behind.pem", "-file", pem},
                         .env = env()});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.report();
    const Probe p = probe(second);
    EXPECT_EQ(p.exitCode, 2) << p.text;
    EXPECT_EQ(p.verdict("test-root", javaStore), "trusted") << p.text;
    EXPECT_EQ(p.findings(), std::vector<std::string>{"stale " + javaStore + " test-root"}) << p.text;
    ASSERT_EQ(p.report["findings"].size(), 1U);
    EXPECT_EQ(p.report["findings"][0]["remedy"],
              std::string("keytool -delete -keystore ") + javaKeystore + " -alias 'debian:left-behind.pem'");
}

// A JDK with a keystore of its own (a vendor tarball) never follows the
// system store: one not_following finding for it, and a stale verdict for a
// retired root it still trusts.
TEST_F(ProbeSystem, AJdkKeystoreOfItsOwnDoesNotFollow) {
    if (!fs::is_directory(jvms)) GTEST_SKIP() << jvms << " is missing";
    hideStoresThatDoNotFollow();
    const std::string pem = box->scratch() + "/retired.pem";
    test::writeText(pem, encodeCertificatePem(chain.root.der));
    const std::string own = std::string(jvms) + "/probe-test-jdk/lib/security/cacerts";
    const test::SandboxResult seeded = box->run([&] {
        fs::create_directories(fs::path(own).parent_path());
        auto r = test::runProgram({keytool, "-importcert", "-noprompt", "-storetype", "PKCS12", "-keystore", own,
                                   "-storepass", "changeit", "-alias", "vendor-root", "-file", pem});
        ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().text());
    });
    ASSERT_TRUE(seeded.passed()) << seeded.report();
    const Probe p = probe(second);
    EXPECT_EQ(p.exitCode, 2) << p.text;
    EXPECT_EQ(p.verdict("test-root", "java:" + own), "trusted") << p.text;
    EXPECT_EQ(p.verdict("test-root", javaStore), "absent") << p.text;
    EXPECT_EQ(p.findings(),
              (std::vector<std::string>{"not_following java:" + own + " ", "stale java:" + own + " test-root"}))
        << p.text;
}

}  // namespace
}  // namespace vexa
