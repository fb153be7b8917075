// The built program at user scope, in a throwaway home directory: every
// command, the files an install leaves, a repeated install, a cleanup under a
// catalog that retires what the first one installed, and the two things
// that stop a mutating run before it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "installer_fixture.hpp"
#include "support/process.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh empty home and two catalogs written from one chain: `first` from
// chain.active() and `second` from chain.retiring(). Members are initialized in declaration order,
// so home, the two catalog directories and chain must stay above the catalogs and paths built from
// them.
class UserScope : public ::testing::Test {
protected:
    test::TempDir home;
    test::TempDir firstDir;
    test::TempDir secondDir;
    test::ChainCatalogs chain;
    test::WrittenCatalog first = test::writeCatalog(firstDir.path(), chain.active());
    test::WrittenCatalog second = test::writeCatalog(secondDir.path(), chain.retiring());
    // Every expected path in these tests is built from this per-user state directory under the
    // throwaway home, so a change to the layout touches every test.
    const std::string state = home.path() + "/.local/share/vexa-certificate-installer";
    // A managed file's name carries its certificate's digest: roots go under roots/ and
    // intermediates under chain/, each as vexa-managed-<digest>.crt.
    const std::string rootFile = state + "/roots/vexa-managed-" + chain.rootDigest + ".crt";
    const std::string issuingFile = state + "/chain/vexa-managed-" + chain.issuingDigest + ".crt";
    // Ledger entries in managed.json are keyed by role prefix plus digest; these two keys are what
    // the tests look up there.
    const std::string rootKey = "root:" + chain.rootDigest;
    const std::string issuingKey = "intermediate:" + chain.issuingDigest;

    // The result of one program run; exitCode -1 and a null receipt are what run returns when the
    // program could not be started at all.
    struct Run {
        int exitCode = -1;
        nlohmann::json receipt;
        std::string err;
    };
    // The command line is always the binary, the command, the catalog path and its sha256, and
    // user scope, with any extra flags appended after "--scope user". The environment holds only
    // HOME and LANG=C, so the program sees the throwaway home, and system error texts such as
    // "File exists" come out in the C locale, as the expected errors below assume.
    Run run(const std::string& command, const test::WrittenCatalog& catalog, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{VEXA_BINARY,        command,        "--catalog", catalog.path,
                                      "--catalog-sha256", catalog.sha256, "--scope",   "user"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = test::runProgram(argv, std::vector<std::string>{"HOME=" + home.path(), "LANG=C"});
        // A launch failure is recorded as a test failure but still returns a default Run, so the
        // caller's own expectations then fail too.
        EXPECT_TRUE(r) << r.error().text();
        if (!r) return {};
        // Every run started here must end by exit rather than by signal; the last test calls
        // runProgram directly because it also accepts a signal.
        EXPECT_EQ(r->signal, 0);
        return {r->exitCode, test::parseReceipt(r->out), r->err};
    }
    // Together these are the checks every successful mutating run must meet. The last one shows
    // the run removed its operation lock on the way out. The receipt dump on the exit-code check
    // prints the whole receipt when that check fails.
    void expectCompleted(const Run& r) {
        EXPECT_EQ(r.exitCode, 0) << r.receipt.dump(2);
        EXPECT_EQ(r.receipt["status"], "completed");
        EXPECT_FALSE(r.receipt.contains("error"));
        EXPECT_EQ(r.receipt["unrelated_entries_preserved"], true);
        EXPECT_FALSE(fs::exists(state + "/operation.lock"));
    }
};

// Each case runs against the first catalog and then requires the home to be empty, so reports and
// dry runs must not even create .local or the state directory.
TEST_F(UserScope, ReportsAndDryRunsCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string status;
        std::vector<std::string> actions;
    };
    // Expected actions read id/action/outcome, with an empty outcome when nothing was carried out.
    // With nothing installed yet, cleanup has no action to plan.
    const Case cases[] = {
        {{"verify"}, "verified", {}},
        {{"status"}, "verified", {}},
        {{"plan"}, "planned", {"test-root/add/", "test-issuing/add/"}},
        {{"install", "--dry-run"}, "planned", {"test-root/add/", "test-issuing/add/"}},
        {{"cleanup", "--dry-run"}, "planned", {}},
    };
    for (const Case& c : cases) {
        // The trace label is the command plus its flag, if any, for example "install --dry-run".
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The arguments after the command become the extras, so "--dry-run" lands after "--scope
        // user".
        const Run r = run(c.args[0], first, {c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.exitCode, 0) << r.receipt.dump(2);
        EXPECT_EQ(r.receipt["status"], c.status);
        EXPECT_EQ(r.receipt["store"]["scope"], "user");
        EXPECT_EQ(r.receipt["store"]["backend"], "linux_application_pem_bundle");
        EXPECT_EQ(r.receipt["catalog_sha256"], first.sha256);
        EXPECT_EQ(test::actionsOf(r.receipt), c.actions);
        // Both catalog certificates are observed even when no action is planned, so certificates
        // reports on every entry, not only on planned changes.
        EXPECT_EQ(r.receipt["certificates"].size(), 2u);
        EXPECT_EQ(r.receipt["unrecognized_legacy_ca_candidates"], nlohmann::json::array());
        EXPECT_EQ(r.receipt["unrelated_entries_preserved"], true);
        EXPECT_FALSE(r.receipt.contains("fallback_reason"));
        // Because fs::is_empty checks the home itself, this proves that not even .local was
        // created.
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
}

TEST_F(UserScope, InstallWritesRootThenIntermediateAndASecondInstallKeepsThem) {
    const Run r = run("install", first);
    expectCompleted(r);
    // The root is added and verified before the intermediate; actions[0] and actions[1] below
    // follow the same order.
    EXPECT_EQ(test::actionsOf(r.receipt),
              (std::vector<std::string>{"test-root/add/verified", "test-issuing/add/verified"}));
    EXPECT_EQ(r.receipt["actions"][0]["location"], rootFile);
    EXPECT_EQ(r.receipt["actions"][1]["location"], issuingFile);
    for (const auto& observation : r.receipt["certificates"]) {
        EXPECT_EQ(observation["present"], true);
        EXPECT_EQ(observation["installer_managed"], true);
    }

    // One PEM certificate per managed file; the bundles hold exactly them.
    EXPECT_EQ(test::readText(rootFile), encodeCertificatePem(chain.root.der));
    EXPECT_EQ(test::readText(issuingFile), encodeCertificatePem(chain.issuing.der));
    EXPECT_EQ(test::readText(state + "/roots.pem"), encodeCertificatePem(chain.root.der));
    EXPECT_EQ(test::readText(state + "/chain.pem"), encodeCertificatePem(chain.issuing.der));
    // Expected permission bits, written as octal literals: every directory is owner-only (0700),
    // including .local, which the install itself created. Certificate files and both bundles are
    // 0644, and the ledger is 0600.
    const std::pair<std::string, unsigned> modes[] = {
        {home.path() + "/.local", 0700},
        {state, 0700},
        {state + "/roots", 0700},
        {state + "/chain", 0700},
        {rootFile, 0644},
        {issuingFile, 0644},
        {state + "/roots.pem", 0644},
        {state + "/chain.pem", 0644},
        {state + "/managed.json", 0600},
    };
    // Each mismatch prints the path it concerns.
    for (const auto& [path, mode] : modes) EXPECT_EQ(test::modeOf(path), mode) << path;

    // The ledger after its four writes: both confirmed, with their files and the catalog.
    const nlohmann::json ledger = nlohmann::json::parse(test::readText(state + "/managed.json"));
    EXPECT_EQ(ledger["schema"], "VEXA.CertificateInstallerManagedState.v1");
    EXPECT_EQ(ledger["scope"], "user");
    // ASSERT ends the test when the entry count is off, before the loop below looks keys up in a
    // const json.
    ASSERT_EQ(ledger["entries"].size(), 2u);
    for (const auto& [key, file, role] :
         {std::tuple{rootKey, rootFile, "root"}, std::tuple{issuingKey, issuingFile, "intermediate"}}) {
        SCOPED_TRACE(key);
        const auto& entry = ledger["entries"][key];
        EXPECT_EQ(entry["state"], "added");
        EXPECT_EQ(entry["location"], file);
        EXPECT_EQ(entry["role"], role);
        EXPECT_EQ(entry["catalog_sha256"], first.sha256);
        // A trailing "Z" requires the timestamp to be written in UTC.
        EXPECT_TRUE(entry["added_at"].get<std::string>().ends_with("Z"));
    }

    // A snapshot of the ledger text taken before the second install, which must leave it unchanged
    // byte for byte.
    const std::string ledgerText = test::readText(state + "/managed.json");
    const Run again = run("install", first);
    expectCompleted(again);
    EXPECT_EQ(test::actionsOf(again.receipt),
              (std::vector<std::string>{"test-root/keep/preserved", "test-issuing/keep/preserved"}));
    // The second run keeps what is there, and the unchanged ledger shows it records nothing new
    // for either certificate.
    EXPECT_EQ(again.receipt["actions"][0]["reason"], "exact_ca_already_present_no_ownership_adoption");
    EXPECT_EQ(test::readText(state + "/managed.json"), ledgerText);
}

TEST_F(UserScope, ASecondCatalogRetiresWhatTheFirstInstalledIntermediateFirst) {
    expectCompleted(run("install", first));

    // Planned against the second catalog, the run adds test-root-2 and removes both certificates
    // the first catalog installed, listed in catalog order.
    const Run plan = run("plan", second);
    EXPECT_EQ(test::actionsOf(plan.receipt),
              (std::vector<std::string>{"test-root-2/add/", "test-root/remove/", "test-issuing/remove/"}));

    // Cleanup carries out only removals: the add of test-root-2 from the plan does not appear
    // among its actions.
    const Run r = run("cleanup", second);
    expectCompleted(r);
    // Catalog order lists the root first; the intermediate is removed before it.
    EXPECT_EQ(test::actionsOf(r.receipt),
              (std::vector<std::string>{"test-issuing/remove/verified", "test-root/remove/verified"}));
    // The first action carried out is the intermediate's removal, at its managed file.
    EXPECT_EQ(r.receipt["actions"][0]["location"], issuingFile);
    EXPECT_FALSE(fs::exists(rootFile));
    EXPECT_FALSE(fs::exists(issuingFile));
    // Both bundles are rebuilt and remain in place, but empty.
    EXPECT_EQ(test::readText(state + "/roots.pem"), "");
    EXPECT_EQ(test::readText(state + "/chain.pem"), "");
    // Removed entries stay in the ledger with state "removed" instead of being deleted.
    EXPECT_EQ(test::ledgerStates(state + "/managed.json"),
              (std::map<std::string, std::string>{{rootKey, "removed"}, {issuingKey, "removed"}}));

    // Nothing is left to remove, and the removed entries are no longer the installer's.
    const Run again = run("cleanup", second);
    // A second cleanup finds the removed entries and preserves them instead of removing anything,
    // giving not_installer_added as its reason.
    expectCompleted(again);
    EXPECT_EQ(test::actionsOf(again.receipt),
              (std::vector<std::string>{"test-issuing/preserve/preserved", "test-root/preserve/preserved"}));
    EXPECT_EQ(again.receipt["actions"][0]["reason"], "not_installer_added");
}

TEST_F(UserScope, AnUnfinishedEarlierAddRefusesMutationButNotReports) {
    expectCompleted(run("install", first));
    // An add that a crashed run left prepared.
    std::string ledger = test::readText(state + "/managed.json");
    // The edit relies on the ledger's exact "state": "added" spacing. rfind picks the last
    // occurrence, so only one entry becomes add_prepared. If the text is not found, rfind returns
    // npos and replace throws std::out_of_range.
    const std::string addedText = "\"state\": \"added\"";
    ledger.replace(ledger.rfind(addedText), addedText.size(), "\"state\": \"add_prepared\"");
    {
        // The scoped block closes the stream, flushing the edited ledger to disk before the
        // program runs.
        std::ofstream out(state + "/managed.json", std::ios::binary | std::ios::trunc);
        out << ledger;
    }

    // Both mutating commands are tried: install with the first catalog and cleanup with the
    // second. Each pair holds the command and a pointer to a fixture catalog.
    for (const auto& [command, catalog] : {std::pair{"install", &first}, std::pair{"cleanup", &second}}) {
        SCOPED_TRACE(command);
        const Run r = run(command, *catalog);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.receipt["status"], "failed");
        EXPECT_EQ(r.receipt["error"], "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY");
        // The refused run must leave the edited ledger byte-identical, leave the root file in
        // place, and leave no lock behind.
        EXPECT_EQ(test::readText(state + "/managed.json"), ledger);
        EXPECT_TRUE(fs::exists(rootFile));
        EXPECT_FALSE(fs::exists(state + "/operation.lock"));
    }
    // A read-only report is still allowed while the ledger holds an unfinished add.
    const Run report = run("verify", first);
    EXPECT_EQ(report.exitCode, 0);
    EXPECT_EQ(report.receipt["status"], "verified");
}

TEST_F(UserScope, ALockLeftBehindBlocksMutationUntilRemoved) {
    // fs::permissions replaces the mode by default, so .local, share and the state directory all
    // become 0700. That leaves the stale lock as the only obstacle, not directory custody.
    fs::create_directories(state);
    fs::permissions(home.path() + "/.local", fs::perms::owner_all);
    fs::permissions(home.path() + "/.local/share", fs::perms::owner_all);
    fs::permissions(state, fs::perms::owner_all);
    { std::ofstream(state + "/operation.lock") << "VEXA certificate installer operation in progress\n"; }

    // The install must refuse the lock, leave it in place and add nothing.
    const Run r = run("install", first);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.receipt["error"], "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL");
    EXPECT_TRUE(fs::exists(state + "/operation.lock"));
    EXPECT_FALSE(fs::exists(rootFile));
    // A plan does not take the lock, so it still succeeds while the lock exists.
    EXPECT_EQ(run("plan", first).exitCode, 0);

    // Once the lock is removed by hand, the same install completes.
    fs::remove(state + "/operation.lock");
    expectCompleted(run("install", first));
}

// What the store would refuse is found before the first change: the run
// fails with the error the change would have met, prepares no ledger entry,
// writes no managed file and leaves the file in the way as it was.
TEST_F(UserScope, FailuresKnowableBeforeAnyChangeChangeNothing) {
    // The opening line of a PEM certificate block with no end line, used as a partially written
    // file.
    const std::string partial = "-----BEGIN CERTIFICATE-----\nMIIB\n";
    struct Case {
        std::string name;
        std::string file;
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"a note the bundle rebuild refuses", state + "/roots/note.txt", "keep the old root\n",
         "STORE_REFRESH_FAILED_NO_FALLBACK: APPLICATION_BUNDLE_INVALID"},
        {"a managed name taken by a partial file", rootFile, partial,
         "ADD_FAILED: test-root: open " + rootFile + ": File exists"},
    };
    // Each case starts from scratch: .local is removed, including everything the previous case's
    // successful rerun installed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() + "/.local");
        // The tree is rebuilt owner-only, so custody checks pass and the staged file is the only
        // thing in the way.
        for (const std::string& d : {home.path() + "/.local", home.path() + "/.local/share", state, state + "/roots"}) {
            fs::create_directories(d);
            fs::permissions(d, fs::perms::owner_all);
        }
        test::writeText(c.file, c.content);

        const Run r = run("install", first);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.receipt["error"], c.error);
        // The file that blocked the run still has exactly the content it was given.
        EXPECT_EQ(test::readText(c.file), c.content);
        // An empty result means the ledger records no entry at all, not even a prepared one.
        EXPECT_TRUE(test::ledgerStates(state + "/managed.json").empty()) << "no entry was prepared";
        EXPECT_FALSE(fs::exists(issuingFile));
        // In the partial-file case the root's managed name is the obstacle itself, so only there
        // may it exist.
        if (c.file != rootFile) {
            EXPECT_FALSE(fs::exists(rootFile));
        }
        EXPECT_FALSE(fs::exists(state + "/operation.lock"));

        // Once the obstacle is gone, nothing stands in the way of a rerun.
        fs::remove(c.file);
        expectCompleted(run("install", first));
    }
}

// A root whose key is too weak to trust fails verification: verify reports
// it, install changes nothing.
TEST_F(UserScope, AWeakRootFailsVerifyAndInstallChangesNothing) {
    struct Case {
        test::KeyType key;
        std::string error;
    };
    const Case cases[] = {
        {test::KeyType::rsa1024, "CA_PUBLIC_KEY_WEAK: weak-root: RSA 1024 bits"},
        {test::KeyType::ecdsaP192, "CA_PUBLIC_KEY_WEAK: weak-root: curve P-192"},
        {test::KeyType::ecdsaP256Explicit, "CA_PUBLIC_KEY_WEAK: weak-root: explicit curve parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        test::TempDir dir;
        // The catalog is the active chain plus one extra root whose key has the case's weak type.
        test::CatalogDoc doc = chain.active();
        doc.certificates.push_back(
            {.id = "weak-root", .der = test::makeRoot({.commonName = "Weak Root", .key = c.key}).der});
        const test::WrittenCatalog weak = test::writeCatalog(dir.path(), doc);
        for (const char* command : {"verify", "install"}) {
            SCOPED_TRACE(command);
            const Run r = run(command, weak);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.receipt["status"], "failed");
            EXPECT_EQ(r.receipt["error"], c.error);
            // The home stays empty, so both commands reject the catalog before the state directory
            // is created.
            EXPECT_TRUE(fs::is_empty(home.path()));
        }
    }
}

// A plan and a dry run meet the checks the real run makes before its first
// change: each refusal the real install would give, they give with the same
// words, and neither they nor the refused install write anything. A store
// directory the custody rules refuse is refused by every command alike.
TEST_F(UserScope, PlansAndDryRunsRefuseWhatTheRunWouldRefuseAndWriteNothing) {
    const std::string roots = state + "/roots";
    const std::string elsewhere = home.path() + "/elsewhere";
    struct Case {
        std::string name;
        std::function<void()> stage;
        std::string error;
        bool everyCommand;  // the store cannot be read at all: verify refuses it too
    };
    // The first four cases fail at the planned add or at the bundle rebuild. The last two fail at
    // the custody of a directory under the state directory, which also stops verify.
    const Case cases[] = {
        {"a foreign file at the managed name", [&] { test::writeText(rootFile, "not ours\n", 0600); },
         "ADD_FAILED: test-root: open " + rootFile + ": File exists", false},
        {"a note the bundle rebuild refuses", [&] { test::writeText(roots + "/note.txt", "keep the old root\n"); },
         "STORE_REFRESH_FAILED_NO_FALLBACK: APPLICATION_BUNDLE_INVALID", false},
        {"roots.pem a link to a file elsewhere",
         [&] { fs::create_symlink(elsewhere + "/roots.pem", state + "/roots.pem"); },
         "STORE_REFRESH_FAILED_NO_FALLBACK: OUTPUT_NOT_REGULAR", false},
        {"chain.pem a directory", [&] { fs::create_directory(state + "/chain.pem"); },
         "STORE_REFRESH_FAILED_NO_FALLBACK: OUTPUT_NOT_REGULAR", false},
        {"chain a link to a directory elsewhere", [&] { fs::create_directory_symlink(elsewhere, state + "/chain"); },
         "STATE_DIRECTORY_CUSTODY_INVALID", true},
        {"roots readable by others",
         [&] { fs::permissions(roots, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add); },
         "STATE_DIRECTORY_CUSTODY_INVALID", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both .local and the link target directory are removed, so a link or file staged in one
        // case cannot carry over to the next.
        fs::remove_all(home.path() + "/.local");
        fs::remove_all(elsewhere);
        for (const std::string& d : {home.path() + "/.local", home.path() + "/.local/share", state, roots, elsewhere}) {
            fs::create_directories(d);
            fs::permissions(d, fs::perms::owner_all);
        }
        // This file is the target of the roots.pem link case. Writing it to the tree beforehand
        // means any write through that link shows up in the tree comparison.
        test::writeText(elsewhere + "/roots.pem", "an application's own bundle\n", 0600);
        c.stage();
        // A snapshot of every path under the home with its contents, compared after each of the
        // three runs.
        const std::map<std::string, std::string> before = test::treeOf(home.path());

        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"plan"}, std::vector<std::string>{"install", "--dry-run"},
              std::vector<std::string>{"install"}}) {
            SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
            // Plan, dry run and real install must all fail with the same status and the same error
            // text.
            const Run r = run(args[0], first, {args.begin() + 1, args.end()});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.receipt["status"], "failed");
            EXPECT_EQ(r.receipt["error"], c.error);
            // The plan as planned: nothing carried out, nothing refused.
            const std::vector<std::string> planned{"test-root/add/", "test-issuing/add/"};
            // A custody refusal lists no action at all; the other refusals still list both adds,
            // planned but with no outcome.
            EXPECT_EQ(test::actionsOf(r.receipt), c.everyCommand ? std::vector<std::string>{} : planned);
            EXPECT_EQ(test::treeOf(home.path()), before) << "nothing written";
        }

        // Verify refuses only when the store cannot be read at all; otherwise it still reports
        // verified.
        const Run verify = run("verify", first);
        if (c.everyCommand) {
            EXPECT_EQ(verify.exitCode, 1);
            EXPECT_EQ(verify.receipt["error"], c.error);
        } else {
            EXPECT_EQ(verify.exitCode, 0) << verify.receipt.dump(2);
            EXPECT_EQ(verify.receipt["status"], "verified");
        }
    }
}

// The state directory is created by the real run's lock, which then proves
// every directory above it: a plan and a dry run judge what is already there
// the same way, without creating anything.
TEST_F(UserScope, AHomeOpenToItsGroupIsNamedBeforeTheStateDirectoryExists) {
    // The home becomes 0770, open to its group, while .local does not exist yet.
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_all);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan"}, std::vector<std::string>{"install", "--dry-run"},
          std::vector<std::string>{"cleanup", "--dry-run"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // Cleanup is tried with the second catalog, the one under which it would have something to
        // remove.
        const Run r = run(args[0], args[0] == "cleanup" ? second : first, {args.begin() + 1, args.end()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.receipt["error"], "STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
        // Even while refusing, none of these runs creates anything under the home.
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
    // Verify does not judge the ancestors here and still succeeds.
    EXPECT_EQ(run("verify", first).exitCode, 0);

    // The real install meets the same ancestor error and installs nothing.
    const Run real = run("install", first);
    EXPECT_EQ(real.exitCode, 1);
    EXPECT_EQ(real.receipt["error"], "STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
    EXPECT_FALSE(fs::exists(rootFile));
}

// The state directory's own custody is judged before the directories above
// it, by every command that reads the store or takes the lock, so a linked,
// open or foreign state directory is named as such even when something above
// it is wrong too. Nothing is written by any of them.
TEST_F(UserScope, TheStateDirectoryIsJudgedBeforeItsAncestorsByEveryCommand) {
    // A uid handed to chown as another user; each chown to it must succeed, which own asserts.
    constexpr uid_t stranger = 65534;
    const std::string local = home.path() + "/.local";
    const std::string share = local + "/share";
    const std::string privateDir = home.path() + "/private-state";
    const std::string otherShare = home.path() + "/other-share";
    // link moves the real directory to target and puts a directory symlink at its old path, so the
    // contents stay reachable but the path is now a link.
    const auto link = [](const std::string& target, const std::string& at) {
        fs::rename(at, target);
        fs::create_directory_symlink(target, at);
    };
    // A failed ASSERT inside this lambda returns only from the lambda; the case's run checks still
    // follow.
    const auto own = [](const std::string& path, uid_t owner) { ASSERT_EQ(::chown(path.c_str(), owner, owner), 0); };
    struct Case {
        std::string name;
        std::function<void()> stage;
        std::string error;
    };
    // The first six cases stage one fault each. The last three combine a state-directory fault
    // with an ancestor fault, and in each of those the state directory's own error is the one
    // expected.
    const Case cases[] = {
        {"the state directory a link to a private directory", [&] { link(privateDir, state); },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"the state directory open to others", [&] { fs::permissions(state, fs::perms(0755)); },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"the state directory another user's", [&] { own(state, stranger); }, "STATE_DIRECTORY_OWNER_INVALID"},
        {"an ancestor a link", [&] { link(otherShare, share); }, "STATE_ANCESTOR_INVALID"},
        {"an ancestor writable by its group", [&] { fs::permissions(local, fs::perms(0770)); },
         "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"an ancestor another user's", [&] { own(local, stranger); }, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"a linked state directory under an open ancestor",
         [&] {
             link(privateDir, state);
             fs::permissions(share, fs::perms(0777));
         },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"an open state directory under another user's ancestor",
         [&] {
             fs::permissions(state, fs::perms(0750));
             own(local, stranger);
         },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"another user's state directory behind a linked ancestor",
         [&] {
             own(state, stranger);
             link(otherShare, share);
         },
         "STATE_DIRECTORY_OWNER_INVALID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing .local also removes the state directory; privateDir and otherShare are removed
        // because link moved real directories there.
        for (const std::string& d : {local, privateDir, otherShare}) fs::remove_all(d);
        // The whole chain down to roots and chain is rebuilt owner-only before each staging, so
        // only the staged fault differs.
        for (const std::string& d : {local, share, state, state + "/roots", state + "/chain"}) {
            fs::create_directories(d);
            fs::permissions(d, fs::perms::owner_all);
        }
        c.stage();
        const std::map<std::string, std::string> before = test::treeOf(home.path());

        // The run covers a report that reads the store, a plan, and a real install that takes the
        // lock.
        for (const char* command : {"status", "plan", "install"}) {
            SCOPED_TRACE(command);
            const Run r = run(command, first);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.receipt["status"], "failed");
            EXPECT_EQ(r.receipt["error"], c.error);
            EXPECT_EQ(test::actionsOf(r.receipt), std::vector<std::string>{}) << "refused before any plan";
            EXPECT_EQ(test::treeOf(home.path()), before) << "nothing written";
        }
    }
}

// A home directory whose name is not UTF-8 could only be recorded altered in
// the ledger, where no later run would find it: refused before anything is
// created.
TEST_F(UserScope, AHomeThatIsNotUtf8IsRefusedBeforeAnythingIsCreated) {
    // A lone 0xE9 byte would start a multi-byte UTF-8 sequence, but nothing follows it, so this
    // directory name is not valid UTF-8.
    const std::string odd = home.path() + "/caf\xe9";
    fs::create_directories(odd);
    // runProgram is called directly because HOME here is the odd directory, not the fixture's
    // home.
    auto r = test::runProgram(
        {VEXA_BINARY, "install", "--catalog", first.path, "--catalog-sha256", first.sha256, "--scope", "user"},
        std::vector<std::string>{"HOME=" + odd, "LANG=C"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, 1);
    const nlohmann::json receipt = test::parseReceipt(r->out);
    EXPECT_EQ(receipt["error"], "USER_STATE_PATH_NOT_UTF8: $HOME is not valid UTF-8");
    // Nothing is created under the odd home, not even .local.
    EXPECT_FALSE(fs::exists(odd + "/.local"));
}

// The program sets OpenSSL up for one short run (no cipher table, no
// cleanup at exit). Every kind of signature a catalog may carry is still
// checked as before, a wrong one is still refused, and OpenSSL's
// configuration still governs: one that leaves no provider for SHA-256
// fails the run.
TEST_F(UserScope, OpenSslIsSetUpForOneRunAndStillFollowsItsConfiguration) {
    using test::KeyType;
    // Three roots with different key types (RSA, P-384 with SHA-384, and Ed25519) each issue an
    // intermediate with yet another key type, so every issuer kind is checked by verify.
    const test::TestCert rsaRoot = test::makeRoot({.commonName = "RSA Root", .key = KeyType::rsa2048, .keySlot = 21});
    const test::TestCert ecRoot = test::makeRoot(
        {.commonName = "P-384 Root", .key = KeyType::ecdsaP384, .keySlot = 22, .hash = test::Hash::sha384});
    const test::TestCert edRoot =
        test::makeRoot({.commonName = "Ed25519 Root", .key = KeyType::ed25519, .keySlot = 23});
    // The same PSS intermediate, once signed by the RSA root and once by a
    // root of the same name and another key: only a signature check tells.
    const test::CertSpec pssSpec{
        .commonName = "PSS Issuing", .key = KeyType::ecdsaP521, .keySlot = 24, .hash = test::Hash::sha512, .pss = true};
    // pss is issued by rsaRoot; forged is issued by a root with the same common name but a
    // different key slot.
    const test::TestCert pss = test::issue(pssSpec, rsaRoot);
    const test::TestCert forged =
        test::issue(pssSpec, test::makeRoot({.commonName = "RSA Root", .key = KeyType::rsa2048, .keySlot = 27}));
    const test::TestCert underEc = test::issue(
        {.commonName = "Under P-384", .key = KeyType::rsa4096, .keySlot = 25, .hash = test::Hash::sha384}, ecRoot);
    const test::TestCert underEd =
        test::issue({.commonName = "Under Ed25519", .key = KeyType::ecdsaP256, .keySlot = 26}, edRoot);
    // The two catalogs built from this differ only in the DER bytes of the pss entry.
    auto entries = [&](const Bytes& pssDer) {
        return test::CatalogDoc{
            .certificates = {
                {.id = "rsa-root", .der = rsaRoot.der},
                {.id = "ec-root", .der = ecRoot.der},
                {.id = "ed-root", .der = edRoot.der},
                {.id = "pss", .der = pssDer, .role = "intermediate", .issuerId = "rsa-root"},
                {.id = "under-ec", .der = underEc.der, .role = "intermediate", .issuerId = "ec-root"},
                {.id = "under-ed", .der = underEd.der, .role = "intermediate", .issuerId = "ed-root"},
            }};
    };
    // Each catalog is written to its own directory.
    test::TempDir goodDir;
    test::TempDir wrongDir;
    const test::WrittenCatalog good = test::writeCatalog(goodDir.path(), entries(pss.der));
    const test::WrittenCatalog wrong = test::writeCatalog(wrongDir.path(), entries(forged.der));

    const Run verified = run("verify", good);
    EXPECT_EQ(verified.exitCode, 0) << verified.receipt.dump(2);
    EXPECT_EQ(verified.receipt["status"], "verified");

    // Only the pss signature differs between the two catalogs, and the error names that entry.
    const Run refused = run("verify", wrong);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.receipt["status"], "failed");
    EXPECT_EQ(refused.receipt["error"],
              "ISSUER_SIGNATURE_INVALID: pss: signature does not verify with the issuer's key");

    // Only OpenSSL's "null" provider, which offers no algorithm.
    test::TempDir confDir;
    // This configuration activates only the null provider.
    const std::string conf = confDir.path() + "/openssl.cnf";
    test::writeFile(conf, asBytes("openssl_conf = init\n[init]\nproviders = providers\n"
                                  "[providers]\nnull = null\n[null]\nactivate = 1\n"));
    // The program is run directly so OPENSSL_CONF can be added and a signal accepted as a failure.
    auto r = test::runProgram(
        {VEXA_BINARY, "verify", "--catalog", good.path, "--catalog-sha256", good.sha256, "--scope", "user"},
        std::vector<std::string>{"HOME=" + home.path(), "LANG=C", "OPENSSL_CONF=" + conf});
    ASSERT_TRUE(r) << r.error().text();
    // Either a nonzero exit or death by signal counts as failing the run.
    EXPECT_TRUE(r->exitCode != 0 || r->signal != 0);
    // The word "verified" must not appear anywhere on stdout.
    EXPECT_EQ(r->out.find("verified"), std::string::npos) << r->out;
    EXPECT_NE(r->err.find("SHA-256 is unavailable"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace vexa
