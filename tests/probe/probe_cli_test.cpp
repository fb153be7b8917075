// The probe as a program: its command line, its exit statuses and its
// report, run against this machine's stores (it only reads them).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vexa {
namespace {

// exitCode stays -1 when the program could not be run at all.
struct Ran {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Ran probe(const std::vector<std::string>& args, const std::string& home, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{VEXA_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME points at the empty temporary home, PATH is fixed, and LANG=C keeps system messages
    // such as "No such file or directory" in the form the cases match.
    env.insert(env.end(), {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C"});
    auto r = test::runProgram(argv, env);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A failed start returns a default Ran, whose exit code of -1 fails every case.
    return r ? Ran{r->exitCode, r->out, r->err} : Ran{};
}

class ProbeProgram : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string home = dir.path() + "/home";
    test::TestCert root = test::makeRoot({.commonName = "Probe CLI Root", .keySlot = 41});
    test::TestCert issuing = test::issue({.commonName = "Probe CLI Issuing", .keySlot = 42}, root);
    test::WrittenCatalog catalog;

    // The catalog lists the root and an intermediate issued by it, with issuerId cli-root. Neither
    // is installed in any store.
    void SetUp() override {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(dir.path() + "/catalog");
        catalog = test::writeCatalog(
            dir.path() + "/catalog",
            {.certificates = {
                 {.id = "cli-root", .der = root.der},
                 {.id = "cli-issuing", .der = issuing.der, .role = "intermediate", .issuerId = "cli-root"}}});
    }
};

TEST_F(ProbeProgram, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // part of standard error
    };
    // Usage errors exit with 64 and catalog refusals with 1. An expected text of "" matches any
    // standard error, because find("") returns 0.
    const std::vector<Case> cases{
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{}, 64, "--catalog is required"},
        {{"--catalog", catalog.path, "--bogus"}, 64, "unknown option --bogus"},
        {{"--catalog", catalog.path, "--json", "--json"}, 64, "given twice"},
        {{"--catalog", catalog.path, "--profile", "PQC"}, 64, "--profile takes standard or pqc"},
        {{"--catalog", catalog.path, "extra"}, 64, "unexpected argument extra"},
        {{"--catalog", catalog.path, "--home"}, 64, "needs a value"},
        // Refused exactly as the installer refuses it, with the same codes.
        {{"--catalog", catalog.path, "--catalog-sha256", std::string(64, '0')}, 1, "CATALOG_PIN_REQUIRED_OR_MISMATCH"},
        {{"--catalog", dir.path() + "/none.json", "--catalog-sha256", catalog.sha256}, 1, "No such file or directory"},
        {{"--catalog", catalog.path, "--catalog-sha256", catalog.sha256, "--catalog-signature", dir.path() + "/sig"},
         1,
         "SIGNATURE_AND_PUBLIC_KEY_REQUIRED"},
        {{"--catalog", catalog.path, "--catalog-sha256", catalog.sha256, "--keystore-password-file",
          dir.path() + "/none"},
         1,
         "--keystore-password-file"},
    };
    for (const Case& c : cases) {
        const Ran r = probe(c.args, home);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
        if (c.exitCode != 0) {
            // A failing run writes nothing to standard output.
            EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        }
    }
    // The usage text goes to standard output.
    EXPECT_NE(probe({"--help"}, home).out.find("usage: vexa-certificate-probe"), std::string::npos);
}

// The report of this machine for a catalog none of whose certificates is
// installed: every verdict absent, no finding about a certificate, and a
// document the schema accepts (and broken ones it refuses).
TEST_F(ProbeProgram, ReportOfThisMachine) {
    // An override of OpenSSL's locations is reported; the verdict keeps to the defaults.
    const Ran r = probe({"--catalog", catalog.path, "--catalog-sha256", catalog.sha256, "--json"}, home,
                        {"SSL_CERT_FILE=" + dir.path() + "/elsewhere.pem"});
    // The exit status is 0 or 2 depending on findings, and the assertion at the end of this block
    // checks which one.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.err;
    // Parsing with exceptions off yields a discarded value on bad input, and the next assertion
    // reports it along with the output.
    const nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_EQ(report["schema"], "VEXA.ConsumerTrustReport.v1");
    EXPECT_EQ(report["catalog_sha256"], catalog.sha256);
    ASSERT_EQ(report["certificates"].size(), 2U);
    EXPECT_EQ(report["certificates"][0]["reference"], "absent");
    // The first store is OpenSSL's, and its environment records the SSL_CERT_FILE override given
    // to the run.
    EXPECT_EQ(report["stores"][0]["consumer"], "openssl");
    EXPECT_EQ(report["stores"][0]["environment"],
              nlohmann::json::array({"SSL_CERT_FILE=" + dir.path() + "/elsewhere.pem"}));
    EXPECT_EQ(report["stores"][0]["state"], "read");
    for (const auto& c : report["certificates"]) {
        EXPECT_EQ(c["verdicts"].size(), report["stores"].size());
        for (const auto& v : c["verdicts"]) EXPECT_NE(v["verdict"], "trusted") << v.dump();
    }
    // Nothing from the catalog is installed, so no finding about a certificate can occur; only
    // not_following findings are allowed.
    for (const auto& f : report["findings"]) EXPECT_EQ(f["kind"], "not_following") << f.dump();
    EXPECT_EQ(r.exitCode, report["findings"].empty() ? 0 : 2);

    // Without --json the probe prints a table, numbering stores as "[1] openssl", and exits with
    // the same status.
    const Ran table = probe({"--catalog", catalog.path, "--catalog-sha256", catalog.sha256}, home);
    EXPECT_EQ(table.exitCode, r.exitCode);
    EXPECT_NE(table.out.find("cli-root"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("[1] openssl"), std::string::npos) << table.out;

    const std::string schema = std::string(VEXA_SOURCE_DIR) + "/schemas/consumer-trust-report.schema.json";
    const std::string validator = std::string(VEXA_SOURCE_DIR) + "/scripts/validate_json.py";
    const std::string good = dir.path() + "/report.json";
    test::writeText(good, r.out);
    // The copy adds a stale and a not_following finding, a chromium store with an unknown verdict
    // and its reason, and an in_use nss store with a cause and a root_module, so optional members
    // are checked by the schema too.
    nlohmann::json withFindings = report;
    withFindings["findings"] = {
        {{"kind", "stale"},
         {"store", "java:/k"},
         {"consumer", "java"},
         {"certificate_id", "cli-root"},
         {"sha256", catalog.sha256},
         {"remedy", "x"}},
        {{"kind", "not_following"}, {"store", "node:/n"}, {"consumer", "node"}, {"remedy", "y"}}};
    withFindings["stores"].push_back({{"id", "chromium:/home/alice/.pki/nssdb"},
                                      {"consumer", "chromium"},
                                      {"path", "/home/alice/.pki/nssdb"},
                                      {"owner", "alice"},
                                      {"read_by", "x"},
                                      {"environment", nlohmann::json::array()},
                                      {"follows_system_store", true},
                                      {"state", "read"}});
    withFindings["certificates"][0]["verdicts"].push_back(
        {{"store", "chromium:/home/alice/.pki/nssdb"}, {"verdict", "unknown"}, {"reason", "Chromium is running"}});
    withFindings["stores"].push_back({{"id", "nss:/db"},
                                      {"consumer", "nss"},
                                      {"path", "/db"},
                                      {"owner", "alice"},
                                      {"read_by", "x"},
                                      {"root_module", "libnssckbi.so"},
                                      {"environment", nlohmann::json::array()},
                                      {"follows_system_store", false},
                                      {"state", "in_use"},
                                      {"cause", "locked"}});
    const std::string rich = dir.path() + "/rich.json";
    test::writeText(rich, withFindings.dump());
    // The validator takes the schema and then any number of documents; exit status 0 means both
    // were accepted.
    auto valid = test::runProgram({"/usr/bin/python3", validator, schema, good, rich});
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->exitCode, 0) << valid->out << valid->err;

    // Each broken copy changes exactly one thing from withFindings.
    const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> broken{
        {"schema", [](auto& d) { d["schema"] = "VEXA.ConsumerTrustReport.v2"; }},
        {"unknown member", [](auto& d) { d["comment"] = "x"; }},
        {"verdict", [](auto& d) { d["certificates"][0]["verdicts"][0]["verdict"] = "maybe"; }},
        {"finding kind", [](auto& d) { d["findings"][0]["kind"] = "odd"; }},
        {"stale without certificate", [](auto& d) { d["findings"][0].erase("certificate_id"); }},
        {"not_following with certificate", [](auto& d) { d["findings"][1]["certificate_id"] = "cli-root"; }},
        {"unreadable without cause", [](auto& d) { d["stores"].back().erase("cause"); }},
        {"observed_at with offset", [](auto& d) { d["observed_at"] = "2026-10-13T08:09:10+02:00"; }},
        {"unknown without reason", [](auto& d) { d["certificates"][0]["verdicts"].back().erase("reason"); }},
        {"reason of a known verdict", [](auto& d) { d["certificates"][0]["verdicts"][0]["reason"] = "x"; }},
    };
    // One validator run for every broken copy; it names each document it refuses.
    std::vector<std::string> argv{"/usr/bin/python3", validator, schema};
    // The first three argv entries are fixed, so broken document i is argv[3 + i].
    for (std::size_t i = 0; i < broken.size(); ++i) {
        nlohmann::json doc = withFindings;
        broken[i].second(doc);
        argv.push_back(dir.path() + "/broken-" + std::to_string(i) + ".json");
        test::writeText(argv.back(), doc.dump());
    }
    auto refused = test::runProgram(argv);
    ASSERT_TRUE(refused);
    // Exit status 1 means at least one document was refused. The loop below then checks that every
    // copy was refused.
    EXPECT_EQ(refused->exitCode, 1);
    for (std::size_t i = 0; i < broken.size(); ++i) {
        // The validator names each refused document followed by ": ", so a missing name means that
        // copy passed.
        EXPECT_NE(refused->out.find(argv[3 + i] + ": "), std::string::npos) << broken[i].first << " passed";
    }
}

}  // namespace
}  // namespace vexa
