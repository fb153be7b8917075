// The built program at system scope, as root, inside a private mount
// namespace: the machine's Debian-style layout is found, a product-marked CA
// in the anchor directory is reported, a machine without a supported backend
// falls back to the user store only when the scope was "auto", and install
// and cleanup go through the real update-ca-certificates into a throwaway
// bundle. The machine's own trust store is checked unchanged after each test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "installer_fixture.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The anchor directory the Debian-style backend reads. Tests write into it only inside the
// sandbox's namespace, and TearDown compares the real one with its snapshot.
constexpr const char* anchors = "/usr/local/share/ca-certificates";
// The bundle that update-ca-certificates regenerates. The tests parse its CERTIFICATE blocks
// inside the namespace to see which certificates are trusted.
constexpr const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
// The installer's system state directory. Inside a sandbox it holds chain/ and managed.json;
// TearDown expects it never to exist outside one.
constexpr const char* stateDir = "/var/lib/vexa-certificate-installer";

// Each test runs the program in its own sandbox; the fixture supplies the catalogs, the program
// runner and the check that the real machine was left alone.
class SystemScope : public ::testing::Test {
protected:
    void SetUp() override { VEXA_REQUIRE_ROOT(); }
    void TearDown() override {
        // Without root none of the system paths could have been touched, so the comparisons run
        // only for a root run.
        if (::geteuid() != 0) return;
        // These snapshots were taken when the fixture was constructed, before SetUp and before any
        // sandbox. Equality means every write of the test stayed inside the sandbox's layers.
        EXPECT_EQ(test::filesIn(anchors), realAnchors_);
        EXPECT_EQ(test::readText(bundle), realBundle_);
        EXPECT_FALSE(fs::exists(stateDir)) << stateDir << " must never appear on the machine";
    }

    // Writes a catalog into the sandbox's scratch directory, visible inside the namespace.
    test::WrittenCatalog catalogIn(const test::Sandbox& box, const std::string& name, const test::CatalogDoc& doc) {
        // A separate directory per name lets one sandbox hold two catalogs ("first" and "second")
        // side by side. writeCatalog returns both the path and the digest that --catalog-sha256
        // needs.
        const std::string dir = box.scratch() + "/" + name;
        fs::create_directories(dir);
        return test::writeCatalog(dir, doc);
    }

    // exitCode stays -1 unless a result fills it. receipt is the program's standard output parsed
    // as JSON. report is kept for failure messages.
    struct Run {
        int exitCode = -1;
        nlohmann::json receipt;
        std::string report;
    };
    Run run(const test::Sandbox& box, const std::string& command, const test::WrittenCatalog& catalog,
            const std::string& scope) {
        // HOME points into scratch so that a fallback to user scope writes only there. The fixed
        // PATH and LANG=C make each run see the same utilities and messages.
        const test::SandboxResult r =
            box.runProgram({.argv = {VEXA_BINARY, command, "--catalog", catalog.path, "--catalog-sha256",
                                     catalog.sha256, "--scope", scope},
                            .env = std::vector<std::string>{"HOME=" + box.scratch() + "/home", "LANG=C",
                                                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
        // Non-fatal, so the receipt is still parsed; an empty output then fails parseReceipt's own
        // expectation instead of aborting the test here.
        EXPECT_TRUE(r.setupError.empty()) << r.report();
        return {r.exitCode, test::parseReceipt(r.out), r.report()};
    }

    // Rebuilt for every test, because gtest makes a new fixture per test. The fixed key slots
    // (11–13) keep the three certificates distinct from the others the tests create.
    test::ChainCatalogs chain;

private:
    // Read outside any namespace, so these hold the machine's real anchor files and bundle.
    std::map<std::string, std::string> realAnchors_ = test::filesIn(anchors);
    std::string realBundle_ = test::readText(bundle);
};

TEST_F(SystemScope, VerifyFindsTheDebianBackendAndReportsAMarkedLegacyCA) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    // Key slot 21 keeps this root apart from the chain's. Its common name carries the product's
    // name, but it is in no catalog.
    const test::TestCert legacy = test::makeRoot({.commonName = "Old vexa Root 2019", .keySlot = 21});
    const std::string legacyPem = encodeCertificatePem(legacy.der);
    // Written inside the namespace, so the file lands in the sandbox's view of the anchor
    // directory and not on the machine. Mode 0644 matches an ordinary anchor.
    const test::SandboxResult placed = box->run([&] {
        std::ofstream(std::string(anchors) + "/old-vendor-root.crt") << legacyPem;
        ASSERT_EQ(::chmod((std::string(anchors) + "/old-vendor-root.crt").c_str(), 0644), 0);
    });
    ASSERT_TRUE(placed.passed()) << placed.report();
    const test::WrittenCatalog catalog = catalogIn(*box, "catalog", chain.active());

    // Only the active catalog is given, which does not mention the legacy root.
    const Run r = run(*box, "verify", catalog, "system");

    EXPECT_EQ(r.exitCode, 0) << r.report;
    EXPECT_EQ(r.receipt["status"], "verified");
    EXPECT_EQ(r.receipt["store"]["scope"], "system");
    EXPECT_EQ(r.receipt["store"]["backend"], "update-ca-certificates");
    // The root goes into the distro's anchors; the intermediate is never made a trust anchor.
    EXPECT_EQ(r.receipt["store"]["trust_coverage"], "distro_system_root_anchors_intermediates_are_chain_material_only");
    // An explicit system scope with the backend present never falls back.
    EXPECT_FALSE(r.receipt.contains("fallback_reason"));
    // The machine's own anchors may produce other candidates, so only the entry with the legacy
    // root's digest is counted, and it must appear exactly once.
    int found = 0;
    for (const auto& candidate : r.receipt["unrecognized_legacy_ca_candidates"]) {
        if (candidate["sha256"] != test::sha256Hex(legacy.der)) continue;
        ++found;
        EXPECT_EQ(candidate["observed_role"], "root");
        EXPECT_EQ(candidate["subject_common_name"], "Old vexa Root 2019");
        EXPECT_EQ(candidate["action"], "preserve");
        EXPECT_EQ(candidate["reason"], "unrecognized_ca_requires_explicit_catalog_retirement_and_managed_ownership");
    }
    EXPECT_EQ(found, 1) << r.receipt.dump(2);
    // Verify must not create the state directory; any creation would show in the sandbox's upper
    // layer for /var/lib.
    EXPECT_FALSE(fs::exists(box->upperDir("/var/lib") + "/vexa-certificate-installer"));
}

TEST_F(SystemScope, WithoutASupportedBackendOnlyAutoFallsBackToTheUserStore) {
    // Overlaying both binary directories lets the utilities be deleted inside the sandbox while
    // the machine keeps them.
    auto box = test::Sandbox::create({.overlays = {"/usr/sbin", "/usr/bin"}});
    ASSERT_TRUE(box) << box.error().text();
    // The home directory the user-scope fallback needs, created owner-only.
    ASSERT_EQ(::mkdir((box->scratch() + "/home").c_str(), 0700), 0);
    // Both refresh utilities gone (discovery accepts a utility of any file type, so hiding is not enough).
    const test::SandboxResult removed = box->run([] {
        // Removal goes through an error_code so that a utility already absent is no error; the
        // expectation confirms that each one is really gone.
        for (const char* utility : {"/usr/sbin/update-ca-certificates", "/usr/bin/update-ca-trust"}) {
            std::error_code ec;
            fs::remove(utility, ec);
            EXPECT_FALSE(fs::exists(utility)) << utility;
        }
    });
    ASSERT_TRUE(removed.passed()) << removed.report();
    const test::WrittenCatalog catalog = catalogIn(*box, "catalog", chain.active());

    // With "auto" and no backend, the run switches to user scope and records why.
    const Run automatic = run(*box, "verify", catalog, "auto");
    EXPECT_EQ(automatic.exitCode, 0) << automatic.report;
    EXPECT_EQ(automatic.receipt["status"], "verified");
    EXPECT_EQ(automatic.receipt["store"]["scope"], "user");
    EXPECT_EQ(automatic.receipt["fallback_reason"], "system_backend_unavailable");

    // The same machine with an explicit "system" scope is a hard error, not a fallback.
    const Run system = run(*box, "verify", catalog, "system");
    EXPECT_EQ(system.exitCode, 1);
    EXPECT_EQ(system.receipt["error"], "SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND");
    EXPECT_EQ(system.receipt["store"]["scope"], "");  // no store: the minimal receipt
    // The minimal receipt leaves the catalog digest empty as well.
    EXPECT_EQ(system.receipt["catalog_sha256"], "");
    EXPECT_FALSE(system.receipt.contains("fallback_reason"));

    // A run that fails after the fallback still says why it ran at user scope.
    const std::string userState = box->scratch() + "/home/.local/share/vexa-certificate-installer";
    fs::create_directories(userState);
    for (const std::string& dir : {box->scratch() + "/home/.local", box->scratch() + "/home/.local/share", userState}) {
        // fs::permissions replaces the bits by default, so each level ends up exactly 0700
        // whatever the umask gave it.
        fs::permissions(dir, fs::perms::owner_all);
    }
    // A lock file that already exists makes install refuse. The program never removes it by
    // itself, as the expected error says.
    std::ofstream(userState + "/operation.lock") << "held\n";
    const Run locked = run(*box, "install", catalog, "auto");
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.receipt["error"], "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL");
    EXPECT_EQ(locked.receipt["store"]["scope"], "user");
    EXPECT_EQ(locked.receipt["fallback_reason"], "system_backend_unavailable");
}

TEST_F(SystemScope, InstallAndCleanupGoThroughTheRealTrustUtility) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::WrittenCatalog first = catalogIn(*box, "first", chain.active());
    const test::WrittenCatalog second = catalogIn(*box, "second", chain.retiring());
    // The root's file sits among the anchors, named by its digest. The intermediate's file goes
    // under the state directory's chain/ instead, so the utility never sees it as an anchor.
    const std::string rootFile = std::string(anchors) + "/vexa-managed-" + chain.rootDigest + ".crt";
    const std::string issuingFile = std::string(stateDir) + "/chain/vexa-managed-" + chain.issuingDigest + ".crt";
    // Ledger keys are "role:digest", the same shape for both certificates.
    const std::string rootKey = "root:" + chain.rootDigest;
    const std::string issuingKey = "intermediate:" + chain.issuingDigest;
    // The machine's real anchors, compared later with the sandbox's view after cleanup.
    const std::map<std::string, std::string> machineAnchors = test::filesIn(anchors);

    const Run install = run(*box, "install", first, "system");
    ASSERT_EQ(install.exitCode, 0) << install.report;
    EXPECT_EQ(install.receipt["status"], "completed");
    EXPECT_EQ(install.receipt["unrelated_entries_preserved"], true);
    // Install adds the root before the intermediate issued by it, each verified after it is added.
    EXPECT_EQ(test::actionsOf(install.receipt),
              (std::vector<std::string>{"test-root/add/verified", "test-issuing/add/verified"}));
    EXPECT_EQ(install.receipt["actions"][0]["location"], rootFile);
    EXPECT_EQ(install.receipt["actions"][1]["location"], issuingFile);

    // Runs inside the namespace, where the sandbox's bundle and files are visible.
    const test::SandboxResult installed = box->run([&] {
        // The regenerated bundle holds the root; the intermediate is chain material only.
        const std::set<Bytes> trusted = test::certificatesIn(test::readText(bundle));
        // The root must be in the regenerated bundle and the intermediate must not.
        EXPECT_TRUE(trusted.contains(chain.root.der));
        EXPECT_FALSE(trusted.contains(chain.issuing.der));
        EXPECT_EQ(test::readText(rootFile), encodeCertificatePem(chain.root.der));
        // Files and directories the installer writes are world-readable and writable only by their
        // owner.
        EXPECT_EQ(test::modeOf(rootFile), 0644u);
        EXPECT_EQ(test::readText(issuingFile), encodeCertificatePem(chain.issuing.der));
        EXPECT_EQ(test::modeOf(stateDir), 0755u);
        EXPECT_EQ(test::modeOf(std::string(stateDir) + "/chain"), 0755u);
        EXPECT_EQ(test::modeOf(std::string(stateDir) + "/managed.json"), 0644u);
        EXPECT_EQ(test::ledgerStates(std::string(stateDir) + "/managed.json"),
                  (std::map<std::string, std::string>{{rootKey, "added"}, {issuingKey, "added"}}));
        // A completed run leaves no lock behind.
        EXPECT_FALSE(fs::exists(std::string(stateDir) + "/operation.lock"));
    });
    EXPECT_TRUE(installed.passed()) << installed.report();

    // The second catalog retires both certificates with cleanup allowed and adds an active root.
    const Run cleanup = run(*box, "cleanup", second, "system");
    ASSERT_EQ(cleanup.exitCode, 0) << cleanup.report;
    EXPECT_EQ(cleanup.receipt["status"], "completed");
    // Removal runs in the reverse order of install, intermediate first, although the catalog lists
    // the root first.
    EXPECT_EQ(test::actionsOf(cleanup.receipt),
              (std::vector<std::string>{"test-issuing/remove/verified", "test-root/remove/verified"}));

    const test::SandboxResult cleaned = box->run([&] {
        EXPECT_FALSE(test::certificatesIn(test::readText(bundle)).contains(chain.root.der));
        EXPECT_FALSE(fs::exists(rootFile));
        EXPECT_FALSE(fs::exists(issuingFile));
        // The machine's own anchor files are exactly as they were.
        EXPECT_EQ(test::filesIn(anchors), machineAnchors);
        // Ledger entries stay after cleanup, marked removed, rather than being deleted.
        EXPECT_EQ(test::ledgerStates(std::string(stateDir) + "/managed.json"),
                  (std::map<std::string, std::string>{{rootKey, "removed"}, {issuingKey, "removed"}}));
    });
    EXPECT_TRUE(cleaned.passed()) << cleaned.report();
}

// Refreshes of the bundle from the local and managed certificates alone,
// the bundle built that way once before the installer's first snapshot.
void quickRefreshes(test::Sandbox& box) {
    test::onlyLocalCertificates(box);
    // Builds the bundle once inside the sandbox before the installer takes its first snapshot.
    const test::SandboxResult built = box.runProgram({.argv = {"/usr/sbin/update-ca-certificates"}});
    EXPECT_TRUE(built.passed()) << built.report();
}

// The alias the Java keystore hook gives the link of a managed root file.
std::string javaAlias(const std::string& sha256) { return "debian:vexa-managed-" + sha256 + ".pem"; }

// Present only when Java's certificate packages are installed. The test skips itself otherwise.
constexpr const char* javaHook = "/etc/ca-certificates/update.d/jks-keystore";
constexpr const char* keytool = "/usr/bin/keytool";
constexpr const char* javaKeystore = "/etc/ssl/certs/java/cacerts";

TEST_F(SystemScope, CleanupTakesTheRootOutOfTheJavaKeystore) {
    if (!fs::exists(javaHook)) GTEST_SKIP() << javaHook << " is missing (package ca-certificates-java)";
    if (!fs::exists(keytool) || !fs::exists(javaKeystore)) {
        GTEST_SKIP() << keytool << " or " << javaKeystore << " is missing (a Java runtime)";
    }
    // The machine's own hooks run: the Java one records the change and has
    // dpkg run the keystore update, which writes under /etc, /var/lib and /var/log.
    auto box = test::Sandbox::create({.overlayEtc = true, .keepHooks = true, .overlays = {"/var/log"}});
    ASSERT_TRUE(box) << box.error().text();
    // The bundle must already be built this way before the installer's first run in this sandbox.
    quickRefreshes(*box);
    const test::WrittenCatalog first = catalogIn(*box, "first", chain.active());
    const test::WrittenCatalog second = catalogIn(*box, "second", chain.retiring());
    // Exit status 0 when the keystore holds the alias.
    const auto inKeystore = [&](const std::string& alias) {
        const test::SandboxResult listed = box->runProgram(
            {.argv = {keytool, "-list", "-keystore", javaKeystore, "-storepass", "changeit", "-alias", alias}});
        EXPECT_TRUE(listed.setupError.empty() && !listed.timedOut) << listed.report();
        return listed.exitCode == 0;
    };
    // The alias is absent before install, so its later presence can only come from the install.
    ASSERT_FALSE(inKeystore(javaAlias(chain.rootDigest)));

    const Run install = run(*box, "install", first, "system");
    ASSERT_EQ(install.exitCode, 0) << install.report;
    ASSERT_TRUE(inKeystore(javaAlias(chain.rootDigest))) << "the utility told the Java hook of the new root";

    const Run cleanup = run(*box, "cleanup", second, "system");
    ASSERT_EQ(cleanup.exitCode, 0) << cleanup.report;
    EXPECT_EQ(test::actionsOf(cleanup.receipt),
              (std::vector<std::string>{"test-issuing/remove/verified", "test-root/remove/verified"}));
    // Cleanup must tell the hooks of the removal just as install told them of the addition.
    EXPECT_FALSE(inKeystore(javaAlias(chain.rootDigest))) << "a retired root must leave the Java keystore too";
}

TEST_F(SystemScope, CleanupFailsWhenAHookRefusesTheRemoval) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    // A stand-in hook directory: accepts what the utility tells it, refuses removals.
    const std::string hooks = box->scratch() + "/hooks";
    ASSERT_EQ(::mkdir(hooks.c_str(), 0755), 0);
    // The chmod after mkdir sets 0755 exactly, whatever the umask removed.
    ASSERT_EQ(::chmod(hooks.c_str(), 0755), 0);
    // The utility hands hooks the changed certificates on standard input, removals marked with a
    // leading '-'. The hook exits 4 on any such line and accepts additions.
    test::writeText(hooks + "/refuse-removals", "#!/bin/sh\nif grep -q '^-'; then exit 4; fi\n", 0755);
    // Bound over the hook directory, so the machine's own hooks never run in this test.
    box->bind(hooks, "/etc/ca-certificates/update.d");
    quickRefreshes(*box);
    const test::WrittenCatalog first = catalogIn(*box, "first", chain.active());
    const test::WrittenCatalog second = catalogIn(*box, "second", chain.retiring());

    const Run install = run(*box, "install", first, "system");
    ASSERT_EQ(install.exitCode, 0) << install.report;

    // The intermediate goes first and tells no hook; the root's removal fails
    // the refresh, and the ledger keeps it prepared for an operator's review.
    const Run cleanup = run(*box, "cleanup", second, "system");
    // Removing the intermediate touches no anchor, so only the root's refresh reaches the hook and
    // fails.
    EXPECT_EQ(cleanup.exitCode, 1) << cleanup.report;
    EXPECT_EQ(cleanup.receipt["status"], "failed");
    EXPECT_EQ(cleanup.receipt["error"],
              "STORE_REFRESH_FAILED_NO_FALLBACK: NATIVE_UTILITY_FAILED: refuse-removals: exit status 4");
    // The root's action has an empty result: the removal was attempted but never verified.
    EXPECT_EQ(test::actionsOf(cleanup.receipt),
              (std::vector<std::string>{"test-issuing/remove/verified", "test-root/remove/"}));
    const test::SandboxResult after = box->run([&] {
        // The root stays remove_prepared and is not rolled back; the intermediate's removal
        // stands.
        EXPECT_EQ(test::ledgerStates(std::string(stateDir) + "/managed.json"),
                  (std::map<std::string, std::string>{{"root:" + chain.rootDigest, "remove_prepared"},
                                                      {"intermediate:" + chain.issuingDigest, "removed"}}));
    });
    EXPECT_TRUE(after.passed()) << after.report();
}

// At system scope as at user scope: a plan and a dry run give the refusal
// the real install gives, and none of them writes anything (every write in
// the sandbox would land in an upper layer); a linked or open store directory
// is refused by verify as by install.
TEST_F(SystemScope, PlansAndDryRunsRefuseWhatTheRunWouldRefuseAndWriteNothing) {
    const std::string rootFile = std::string(anchors) + "/vexa-managed-" + chain.rootDigest + ".crt";
    // everyCommand marks refusals that verify makes too; the foreign file refuses only the add
    // step.
    struct Case {
        std::string name;
        std::function<void()> stage;  // runs inside the namespace
        std::string error;
        bool everyCommand;  // verify refuses it too
    };
    // mkdir then chmod gives exactly 0755 whatever the umask is.
    const auto makeStateDir = [] {
        ASSERT_EQ(::mkdir(stateDir, 0755), 0);
        ASSERT_EQ(::chmod(stateDir, 0755), 0);
    };
    const Case cases[] = {
        {"a foreign file at the managed anchor name",
         [&] {
             // A file of another origin already at the managed root's name. Install's exclusive
             // open meets it and stops with "File exists".
             std::ofstream(rootFile) << "not ours\n";
             ASSERT_EQ(::chmod(rootFile.c_str(), 0644), 0);
         },
         "ADD_FAILED: test-root: open " + rootFile + ": File exists", false},
        {"chain a link to a directory elsewhere",
         [&] {
             ASSERT_EQ(::mkdir("/var/lib/elsewhere", 0755), 0);
             // The state directory is real, but its chain/ is a link leading out of it.
             ASSERT_EQ(::symlink("/var/lib/elsewhere", (std::string(stateDir) + "/chain").c_str()), 0);
         },
         "STATE_DIRECTORY_CUSTODY_INVALID", true},
        {"the anchor directory writable by its group", [&] { ASSERT_EQ(::chmod(anchors, 0775), 0); },
         "LINUX_ANCHOR_DIRECTORY_INVALID", true},
    };
    // Each case gets a fresh sandbox, so the staging of one case never reaches another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = test::Sandbox::create();
        ASSERT_TRUE(box) << box.error().text();
        const test::WrittenCatalog catalog = catalogIn(*box, "catalog", chain.active());
        // The state directory is there already, so the real run's lock creates nothing that stays.
        const test::SandboxResult staged = box->run([&] {
            makeStateDir();
            c.stage();
        });
        ASSERT_TRUE(staged.passed()) << staged.report();
        // Collects the upper layers of the three system directories. Any file the program created,
        // changed or removed would show up there.
        const auto written = [&] {
            std::map<std::string, std::string> all;
            for (const char* layer : {"/usr/local/share/ca-certificates", "/etc/ssl/certs", "/var/lib"}) {
                for (auto& [path, seen] : test::treeOf(box->upperDir(layer))) all[layer + ("/" + path)] = seen;
            }
            return all;
        };
        const std::map<std::string, std::string> before = written();

        // The plan, the dry-run install and the real install must all refuse with the same error.
        for (const auto& [command, dry] :
             {std::pair{"plan", false}, std::pair{"install", true}, std::pair{"install", false}}) {
            SCOPED_TRACE(std::string(command) + (dry ? " --dry-run" : ""));
            // No HOME is set, so nothing can fall back to a user store.
            std::vector<std::string> argv{VEXA_BINARY,        command,        "--catalog", catalog.path,
                                          "--catalog-sha256", catalog.sha256, "--scope",   "system"};
            if (dry) argv.emplace_back("--dry-run");
            const test::SandboxResult r = box->runProgram(
                {.argv = argv, .env = std::vector<std::string>{"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
            ASSERT_TRUE(r.setupError.empty()) << r.report();
            const nlohmann::json receipt = test::parseReceipt(r.out);
            EXPECT_EQ(r.exitCode, 1) << r.report();
            EXPECT_EQ(receipt["error"], c.error);
            // The receipt echoes whether the run was a dry run.
            EXPECT_EQ(receipt["dry_run"], dry);
            const std::vector<std::string> planned{"test-root/add/", "test-issuing/add/"};
            // A refusal at the add step still lists the planned actions with empty results; a
            // directory refusal comes before any plan, so no actions are listed.
            EXPECT_EQ(test::actionsOf(receipt), c.everyCommand ? std::vector<std::string>{} : planned);
            EXPECT_EQ(written(), before) << "nothing written";
        }

        const Run verify = run(*box, "verify", catalog, "system");
        if (c.everyCommand) {
            EXPECT_EQ(verify.exitCode, 1);
            EXPECT_EQ(verify.receipt["error"], c.error);
        } else {
            // Verify never opens the managed name for writing, so the foreign file does not stop
            // it.
            EXPECT_EQ(verify.exitCode, 0) << verify.report;
        }
    }
}

// At system scope as at user scope: the state directory's own custody
// before the directories above it, by status, plan and install alike, and
// nothing written (every write in the sandbox would land in an upper layer).
TEST_F(SystemScope, TheStateDirectoryIsJudgedBeforeItsAncestorsByEveryCommand) {
    // A uid other than root's, used to make a directory foreign.
    constexpr uid_t stranger = 65534;
    const std::string elsewhere = "/var/lib/vexa-elsewhere";
    struct Case {
        std::string name;
        std::function<void()> stage;  // runs inside the namespace, on a good state directory
        std::string error;
    };
    // Moves the real state directory aside and puts a link at its name. The path still reaches a
    // good directory, but through a link.
    const auto linkState = [&] {
        ASSERT_EQ(::rename(stateDir, elsewhere.c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), stateDir), 0);
    };
    // The last two cases stage a fault in the state directory and in its parent together; the
    // expected error is always the state directory's own.
    const Case cases[] = {
        {"the state directory a link", linkState, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"the state directory writable by its group", [] { ASSERT_EQ(::chmod(stateDir, 0775), 0); },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"the state directory another user's", [&] { ASSERT_EQ(::chown(stateDir, stranger, stranger), 0); },
         "STATE_DIRECTORY_OWNER_INVALID"},
        {"its parent writable by its group", [] { ASSERT_EQ(::chmod("/var/lib", 0775), 0); },
         "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"its parent another user's", [&] { ASSERT_EQ(::chown("/var/lib", stranger, stranger), 0); },
         "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"a linked state directory under another user's parent",
         [&] {
             linkState();
             ASSERT_EQ(::chown("/var/lib", stranger, stranger), 0);
         },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"another user's state directory under an open parent",
         [&] {
             ASSERT_EQ(::chown(stateDir, stranger, stranger), 0);
             ASSERT_EQ(::chmod("/var/lib", 0777), 0);
         },
         "STATE_DIRECTORY_OWNER_INVALID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = test::Sandbox::create();
        ASSERT_TRUE(box) << box.error().text();
        const test::WrittenCatalog catalog = catalogIn(*box, "catalog", chain.active());
        const test::SandboxResult staged = box->run([&] {
            // Each case starts from a good state directory with chain/ inside, both exactly 0755,
            // before the fault is staged.
            for (const std::string& d : {std::string(stateDir), std::string(stateDir) + "/chain"}) {
                ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
                ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
            }
            c.stage();
        });
        ASSERT_TRUE(staged.passed()) << staged.report();
        const auto written = [&] {
            std::map<std::string, std::string> all;
            for (const char* layer : {"/usr/local/share/ca-certificates", "/etc/ssl/certs", "/var/lib"}) {
                for (auto& [path, seen] : test::treeOf(box->upperDir(layer))) all[layer + ("/" + path)] = seen;
            }
            return all;
        };
        const std::map<std::string, std::string> before = written();

        // Status, plan and install all make the same refusal.
        for (const char* command : {"status", "plan", "install"}) {
            SCOPED_TRACE(command);
            const Run r = run(*box, command, catalog, "system");
            EXPECT_EQ(r.exitCode, 1) << r.report;
            EXPECT_EQ(r.receipt["status"], "failed");
            EXPECT_EQ(r.receipt["error"], c.error);
            // No command may list any action, because the refusal comes before the catalog is
            // planned.
            EXPECT_EQ(test::actionsOf(r.receipt), std::vector<std::string>{}) << "refused before any plan";
            EXPECT_EQ(written(), before) << "nothing written";
        }
    }
}

}  // namespace
}  // namespace vexa
