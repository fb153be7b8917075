// The JSON Schemas under schemas/ against real documents: receipts of every
// command (failed runs included) and ledgers from runs of the installer,
// catalogs and reports from the catalog tool; and broken copies of them,
// which must be refused. Validation is Debian's python3-jsonschema.

#include <functional>
#include <map>

#include "tool_fixture.hpp"

namespace vexa::test {
namespace {

// Directory of the schema files, built from the source tree root given at compile time; every
// schema name passed to validate is appended to it.
const std::string schemas = std::string(VEXA_SOURCE_DIR) + "/schemas/";

// Result of one validator run; exitCode stays -1 when the program could not be started, which
// matches neither the 0 nor the 1 the tests expect, so either kind of check fails.
struct Validation {
    int exitCode = -1;
    std::string output;
};

// Validates any number of documents against one schema in a single python3 run of
// scripts/validate_json.py, with the schema path first and the documents after it; stdout and
// stderr are joined because the tests search that text for document paths.
Validation validate(const std::string& schema, const std::vector<std::string>& documents) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(VEXA_SOURCE_DIR) + "/scripts/validate_json.py",
                                  schemas + schema};
    argv.insert(argv.end(), documents.begin(), documents.end());
    auto r = runProgram(argv);
    // A failure to start the program is reported here, and the default Validation is returned, so
    // the caller's exit code check fails as well.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return {};
    return {r->exitCode, r->out + r->err};
}

// Everything the programs write, made once for all the tests below.
class Documents : public testing::Test {
protected:
    // Suite-level setup runs once, so every program below runs once and both tests read the same
    // saved files through docs_.
    static void SetUpTestSuite() { docs_ = new Made(); }
    static void TearDownTestSuite() {
        delete docs_;
        docs_ = nullptr;
    }

    struct Made {
        PublisherFixture f;
        TempDir home;
        // A second self-signed root, on a key slot other than the fixture's two, becomes the
        // active successor in the version 2 catalog.
        TestCert successor = makeRoot({.commonName = "Tool Test Root 2", .keySlot = 33});
        std::vector<std::string> receipts, ledgers, catalogs, manifests, checks, diffs;

        // Writes the text into the fixture's directory and returns its path, so each saved
        // document lives as long as Made does.
        std::string save(const std::string& name, const std::string& text) {
            writeText(f.dir / name, text);
            return f.dir / name;
        }

        // Order matters: both catalogs are built before any installer run, the install from v1
        // comes before the cleanup with v2 so there is something to remove, and each ledger is
        // copied right after its run because the next run rewrites the same file.
        Made() {
            writeFile(f.dir / "successor.der", successor.der);
            manifests.push_back(f.writeManifest(f.manifest()));
            auto built = runTool({"build", manifests.back(), "--out", f.dir / "v1"});
            EXPECT_EQ(built.exitCode, 0) << built.err;
            // The build's last line of stdout is used as the catalog's pin and handed to the
            // installer and check runs through --catalog-sha256.
            const std::string pin1 = lastLine(built.out);

            // Version 2 retires both fixture certificates and allows their cleanup, and adds the
            // successor root under both profiles, so the cleanup run and the pqc install have work
            // to do.
            nlohmann::ordered_json retiring = f.manifest();
            retiring["version"] = 2;
            for (auto& c : retiring["certificates"]) {
                c["lifecycle"] = "retired";
                c["cleanup_allowed"] = true;
            }
            retiring["certificates"].push_back({{"id", "tool-root-2"},
                                                {"source", f.dir / "successor.der"},
                                                {"role", "root"},
                                                {"issuer_id", "tool-root-2"},
                                                {"profiles", {"standard", "pqc"}},
                                                {"lifecycle", "active"}});
            manifests.push_back(f.writeManifest(retiring, "retiring-manifest.json"));
            built = runTool({"build", manifests.back(), "--out", f.dir / "v2"});
            EXPECT_EQ(built.exitCode, 0) << built.err;
            const std::string pin2 = lastLine(built.out);
            catalogs = {f.dir / "v1/catalog.json", f.dir / "v2/catalog.json"};

            const std::string v1 = f.dir / "v1/catalog.json";
            const std::string v2 = f.dir / "v2/catalog.json";
            // The installer at user scope keeps its ledger under the test's HOME; this path is
            // read after each run marked ledgerAfter.
            const std::string ledger = home.path() + "/.local/share/vexa-certificate-installer/managed.json";
            struct Run {
                std::vector<std::string> args;
                bool ledgerAfter = false;
            };
            // The tests pick runs by index: receipts[4] is the install from v1, receipts[6] the
            // cleanup, receipts[8] the v1 verify with v2's pin, and ledgers 0 to 2 come from runs
            // 4, 6 and 7.
            const std::vector<Run> runs{
                {{"verify", "--catalog", v1, "--catalog-sha256", pin1}},
                {{"status", "--catalog", v1, "--catalog-sha256", pin1}},
                {{"plan", "--catalog", v1, "--catalog-sha256", pin1}},
                {{"install", "--dry-run", "--catalog", v1, "--catalog-sha256", pin1}},
                {{"install", "--catalog", v1, "--catalog-sha256", pin1}, true},
                {{"status", "--catalog", v1, "--catalog-sha256", pin1}},
                {{"cleanup", "--catalog", v2, "--catalog-sha256", pin2}, true},
                {{"install", "--catalog", v2, "--catalog-sha256", pin2, "--profile", "pqc"}, true},
                // Failed runs: refused options, a refused catalog, a wrong command.
                {{"verify", "--catalog", v1, "--catalog-sha256", pin2}},
                {{"plan", "--profile", "PQC", "--catalog", v1}},
                {{"install", "--no-such-option"}},
                {{"Install"}},
                {{}},
            };
            // Every run's stdout is saved as a receipt whatever its exit code, so failed runs are
            // checked against the schema too; runInstaller appends "--scope user", so even the
            // empty argument list is not empty.
            for (std::size_t i = 0; i < runs.size(); ++i) {
                auto r = runInstaller(runs[i].args, home.path());
                receipts.push_back(save("receipt-" + std::to_string(i) + ".json", r.out));
                if (runs[i].ledgerAfter)
                    ledgers.push_back(save("ledger-" + std::to_string(i) + ".json", readText(ledger)));
            }

            // Each call prepends the command and appends --json; the file number is the count
            // before the push, so check-0, check-1 and check-2 follow the call order.
            const auto check = [&](std::vector<std::string> args) {
                args.insert(args.begin(), "check");
                args.push_back("--json");
                checks.push_back(save("check-" + std::to_string(checks.size()) + ".json", runTool(args).out));
            };
            check({"--catalog", v1, "--catalog-sha256", pin1});
            // A warning window of 36500 days reaches the 2090 expiry, which is what makes this
            // report accepted_with_warnings.
            check({"--catalog", v1, "--catalog-sha256", pin1, "--warn-days", "36500"});
            // v1 checked against v2's pin, which the check refuses.
            check({"--catalog", v1, "--catalog-sha256", pin2});
            // The diff in both directions, so additions in one report are removals in the other.
            diffs.push_back(save("diff-0.json", runTool({"diff", v1, v2, "--json"}).out));
            diffs.push_back(save("diff-1.json", runTool({"diff", v2, v1, "--json"}).out));
        }
    };
    static Made* docs_;
};

Documents::Made* Documents::docs_ = nullptr;

TEST_F(Documents, RealDocumentsAreValid) {
    // A sanity check of the collection itself: the runs produced what they should.
    ASSERT_EQ(docs_->ledgers.size(), 3u);
    // ledgers[0] follows the install and ledgers[1] the cleanup; checks[1] is the wide warning
    // window and checks[2] the wrong pin.
    EXPECT_NE(readText(docs_->ledgers[0]).find("\"added\""), std::string::npos);
    EXPECT_NE(readText(docs_->ledgers[1]).find("\"removed\""), std::string::npos);
    EXPECT_NE(readText(docs_->receipts[6]).find("\"completed\""), std::string::npos);
    EXPECT_NE(readText(docs_->receipts[8]).find("CATALOG_PIN_REQUIRED_OR_MISMATCH"), std::string::npos);
    EXPECT_NE(readText(docs_->checks[1]).find("accepted_with_warnings"), std::string::npos);
    EXPECT_NE(readText(docs_->checks[2]).find("\"refused\""), std::string::npos);

    // One validator run per schema over all its documents; any refused document makes the exit
    // code nonzero and the output names it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> sets{
        {"receipt.schema.json", docs_->receipts},     {"ledger.schema.json", docs_->ledgers},
        {"catalog.schema.json", docs_->catalogs},     {"catalog-manifest.schema.json", docs_->manifests},
        {"catalog-check.schema.json", docs_->checks}, {"catalog-diff.schema.json", docs_->diffs},
    };
    for (const auto& [schema, documents] : sets) {
        const Validation v = validate(schema, documents);
        EXPECT_EQ(v.exitCode, 0) << schema << ":\n" << v.output;
    }
    // The example manifest shipped in the source tree must pass its schema as well.
    const Validation example =
        validate("catalog-manifest.schema.json", {std::string(VEXA_SOURCE_DIR) + "/examples/catalog-manifest.json"});
    EXPECT_EQ(example.exitCode, 0) << example.output;
}

TEST_F(Documents, BrokenDocumentsAreRefused) {
    using Edit = std::function<void(nlohmann::ordered_json&)>;
    struct Case {
        std::string name;
        std::string schema;
        std::string document;
        Edit edit;
    };
    // A completed install and a failed run as bases, so the edits that hinge on the receipt's
    // status each start from a matching document.
    const std::string installed = docs_->receipts[4];
    const std::string failed = docs_->receipts[8];
    const std::string ledger = docs_->ledgers[0];
    const std::string catalog = docs_->catalogs[0];
    // Each case breaks one rule on a base document that is shown below to pass unedited, so a
    // refusal can only come from that edit.
    const std::vector<Case> cases{
        {"receipt: unknown member", "receipt.schema.json", installed, [](auto& d) { d["comment"] = "x"; }},
        {"receipt: status", "receipt.schema.json", installed, [](auto& d) { d["status"] = "done"; }},
        {"receipt: missing store", "receipt.schema.json", installed, [](auto& d) { d.erase("store"); }},
        {"receipt: time with offset", "receipt.schema.json", installed,
         [](auto& d) { d["observed_at"] = "2026-10-13T08:09:10+01:00"; }},
        {"receipt: action reason", "receipt.schema.json", installed,
         [](auto& d) { d["actions"][0]["reason"] = "because"; }},
        {"receipt: upper-case digest", "receipt.schema.json", installed,
         [](auto& d) { d["certificates"][0]["sha256"] = std::string(64, 'A'); }},
        {"receipt: completed with error", "receipt.schema.json", installed, [](auto& d) { d["error"] = "X"; }},
        {"receipt: failed without error", "receipt.schema.json", failed, [](auto& d) { d.erase("error"); }},
        {"ledger: key", "ledger.schema.json", ledger,
         [](auto& d) {
             // Copies an existing entry under a new key; the entry's content is unchanged, so the
             // refusal is of the key's form.
             auto entry = d["entries"].begin().value();
             d["entries"]["leaf:" + std::string(64, '0')] = entry;
         }},
        {"ledger: state", "ledger.schema.json", ledger,
         [](auto& d) { d["entries"].begin().value()["state"] = "Added"; }},
        {"ledger: scope", "ledger.schema.json", ledger, [](auto& d) { d["scope"] = "auto"; }},
        {"ledger: missing time", "ledger.schema.json", ledger,
         [](auto& d) { d["entries"].begin().value().erase("added_at"); }},
        {"catalog: digest", "catalog.schema.json", catalog,
         [](auto& d) { d["certificates"][0]["sha256"] = std::string(63, 'a'); }},
        {"catalog: cleanup of an active certificate", "catalog.schema.json", catalog,
         [](auto& d) { d["certificates"][0]["cleanup_allowed"] = true; }},
        {"catalog: profile twice", "catalog.schema.json", catalog,
         [](auto& d) {
             // A repeated value in profiles, while the other members of the entry stay as they
             // were.
             d["certificates"][0]["profiles"] = {"pqc", "pqc"};
         }},
        {"catalog: version", "catalog.schema.json", catalog, [](auto& d) { d["version"] = 0; }},
        {"catalog: identifier", "catalog.schema.json", catalog, [](auto& d) { d["catalog_id"] = "Tool"; }},
        {"catalog: absolute file", "catalog.schema.json", catalog,
         [](auto& d) { d["certificates"][0]["file"] = "/etc/x.der"; }},
        {"catalog: lower-case t", "catalog.schema.json", catalog,
         [](auto& d) { d["expires_at"] = "2090-01-01t00:00:00Z"; }},
        {"manifest: no expiry", "catalog-manifest.schema.json", docs_->manifests[0],
         [](auto& d) { d.erase("expires_at"); }},
        {"check: accepted with a warning", "catalog-check.schema.json", docs_->checks[0],
         [](auto& d) {
             // Adds a warning to the first check report and leaves the rest of the report as it
             // was.
             d["warnings"].push_back(
                 {{"kind", "catalog_expires_soon"}, {"ends_at", "2090-01-01T00:00:00Z"}, {"days_left", 3}});
         }},
        {"check: refused without error", "catalog-check.schema.json", docs_->checks[2],
         [](auto& d) { d.erase("error"); }},
        {"diff: effect", "catalog-diff.schema.json", docs_->diffs[0],
         [](auto& d) { d["certificates"][0]["effects"] = {"exploded"}; }},
    };
    // One validator run per schema for the originals and one for the broken
    // copies; the validator names every document it refuses.
    TempDir dir;
    // Originals and broken copies are grouped by schema so each group is one validator run; names
    // maps a broken file back to its case for the failure message.
    std::map<std::string, std::vector<std::string>> originals, broken;
    std::map<std::string, std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Parsed without exceptions; ordered_json keeps member order, so the rewritten original
        // and the broken copy differ only by the edit.
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(readText(c.document), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << c.name;
        // The original is rewritten in the same dump(2) form and validated too, so the comparison
        // is between two files written the same way.
        const std::string original = dir / ("original-" + std::to_string(i) + ".json");
        writeText(original, doc.dump(2));
        originals[c.schema].push_back(original);
        c.edit(doc);
        const std::string edited = dir / ("broken-" + std::to_string(i) + ".json");
        writeText(edited, doc.dump(2));
        broken[c.schema].push_back(edited);
        names[edited] = c.name;
    }
    for (const auto& [schema, documents] : originals) {
        // The unedited documents pass, so each edit is what is refused.
        const Validation v = validate(schema, documents);
        EXPECT_EQ(v.exitCode, 0) << schema << ": " << v.output;
    }
    for (const auto& [schema, documents] : broken) {
        const Validation v = validate(schema, documents);
        // The run must exit with exactly 1; since one refused file alone would set that code, the
        // loop below checks that every broken copy was refused.
        EXPECT_EQ(v.exitCode, 1) << schema;
        for (const std::string& document : documents) {
            // The validator's line for a refused document starts with its path and ": "; a broken
            // copy absent from the output passed its schema.
            EXPECT_NE(v.output.find(document + ": "), std::string::npos) << names[document] << " passed:\n" << v.output;
        }
    }
}

}  // namespace
}  // namespace vexa::test
