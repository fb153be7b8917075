// Execution against an in-memory store that can be told to fail or to
// change between two of its calls; the ledger and the lock are real files in
// a temporary state directory. Every stop of a mutating run is staged here
// and checked for what it leaves behind: the error, the actions' results,
// the ledger on disk, the store and the lock.
#include "engine/execute.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/build_info.hpp"
#include "base/stop_signals.hpp"
#include "engine_fixture.hpp"
#include "record/json_write.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"
#include "support/files.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

using States = std::map<std::string, std::string>;

// The catalog holds a current root with its intermediate, plus a retired root and retired
// intermediate that cleanup may remove. Members are initialised in declaration order, so dir
// exists before state is derived from it and before store is given state.
class ExecuteTest : public ::testing::Test {
protected:
    test::TempDir dir;
    const std::string state = dir.path() + "/state";
    VerifiedCatalog catalog = test::makeCatalog({
        {.id = "root"},
        {.id = "issuing", .role = "intermediate", .issuer = "root"},
        {.id = "old-root", .lifecycle = "retired", .cleanupAllowed = true},
        {.id = "old-mid", .role = "intermediate", .issuer = "old-root", .lifecycle = "retired", .cleanupAllowed = true},
    });
    test::FakeStore store{state};

    // A second catalog entry with the digest of `id`: what verification
    // refuses, so that the stops guarding against it can be reached.
    void addTwinOf(const std::string& id, const std::string& twinId) {
        // The copy shares the original's digest and role, and so its entry key, which makes the
        // two collide in the store and the ledger.
        Certificate twin = catalog.Certificates[catalog.ByID.at(id)];
        twin.ID = twinId;
        // The twin stands where its original stands on the chain.
        std::vector<std::size_t> chain = catalog.Chains[catalog.ByID.at(id)];
        // A chain starts with the certificate's own index. Pointing that slot at the twin keeps
        // the original's issuers after it.
        chain.front() = catalog.Certificates.size();
        catalog.Chains.push_back(std::move(chain));
        catalog.ByID[twinId] = catalog.Certificates.size();
        catalog.Certificates.push_back(twin);
        // ChainOrder is rebuilt so the twin takes part in the order the engine walks.
        catalog.ChainOrder = catalog_detail::chainOrder(catalog);
    }

    Outcome run(std::string_view command, bool dryRun = false) {
        // The command goes in as a word, so an unknown word such as reinstall reaches execute
        // unrecognised.
        return execute(catalog, Profile::standard, parseTerm<Command>(command), dryRun, store);
    }

    std::string key(std::string_view id) const { return test::keyOf(catalog, id); }
    Entry managed(std::string_view id) const {
        const Certificate& c = *catalog.byID(id);
        // Builds the entry FakeStore::Add would create, so held entries look exactly like ones an
        // add produced.
        return Entry{c.SHA256, c.Role.value(), test::managedPath(state, c.Role.value(), c.SHA256)};
    }
    // Places an entry in the store's content directly; no call is recorded.
    void hold(const Entry& e) { store.content[entryKey(e)] = e; }

    // A ledger on disk before the run, in a state directory in good custody.
    void recordOnDisk(const std::vector<Managed>& records) {
        // The state directory is set up in user custody before the ledger is written into it.
        ASSERT_TRUE(ensureStateDirectory(state, Scope::user, true));
        auto written = writeLedger(state, test::ledgerOf(Scope::user, records));
        ASSERT_TRUE(written) << written.error().text();
    }
    std::optional<Ledger> ledgerOnDisk() const {
        // A missing ledger file gives nullopt rather than an empty ledger, so "never written"
        // stays distinct from "written empty".
        if (!fs::exists(state + "/managed.json")) return std::nullopt;
        auto ledger = readLedger(state, Scope::user);
        EXPECT_TRUE(ledger) << ledger.error().text();
        if (!ledger) return std::nullopt;
        return *ledger;
    }
    States statesOnDisk() const {
        States states;
        if (auto ledger = ledgerOnDisk()) {
            // Maps entry key to state word, for example root's key to "added"; no ledger gives an
            // empty map.
            for (const auto& [k, m] : *ledger->Entries) states[k] = termText(m.State);
        }
        return states;
    }
    // The lock counts as held exactly while operation.lock exists in the state directory.
    bool locked() const { return fs::exists(state + "/operation.lock"); }
    // Makes every later ledger write fail: "managed.json" becomes a directory.
    void breakLedgerWrites() const {
        fs::remove(state + "/managed.json");
        // With a directory in the file's place, later ledger writes fail; the tests expect
        // OUTPUT_NOT_REGULAR from them.
        fs::create_directory(state + "/managed.json");
    }
    // "id/action/result" of every action, in receipt order.
    static std::vector<std::string> results(const Outcome& o) {
        std::vector<std::string> list;
        if (o.receipt.Actions) {
            // An action not yet carried out has an empty result, so it reads as "root/add/".
            for (const Action& a : *o.receipt.Actions)
                list.push_back(a.ID + "/" + std::string(a.Action.text()) + "/" + std::string(a.Result.text()));
        }
        return list;
    }
    static std::string errorOf(const Outcome& o) { return o.error ? o.error->text() : std::string("<none>"); }
    // The receipt of a failed run always agrees with the error.
    static void expectFailed(const Outcome& o, std::string_view error) {
        // Status and Error must agree with the returned error, for example "failed" with the same
        // text.
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->text(), error);
        EXPECT_EQ(o.receipt.Status.text(), "failed");
        EXPECT_EQ(o.receipt.Error, error);
    }
    int count(std::string_view call) const {
        // Counts exact matches only, so "add root" does not match "add root2".
        return static_cast<int>(std::ranges::count(store.calls, std::string(call)));
    }
};

// ---- read-only paths ---------------------------------------------------

TEST_F(ExecuteTest, StartsTheReceiptFromTheCatalogTheStoreAndTheClock) {
    const Time before = now();
    const Outcome o = run("verify", true);
    const Time after = now();

    const Receipt& r = o.receipt;
    EXPECT_EQ(r.Schema, "VEXA.CertificateInstallerReceipt.v1");
    EXPECT_EQ(r.Version, installerVersion());
    // The receipt time must fall between the two clock readings taken around the run.
    EXPECT_FALSE(vexa::before(r.At, before));
    EXPECT_FALSE(vexa::after(r.At, after));
    // A zero offset means the receipt time is written in UTC.
    EXPECT_EQ(r.At.offsetSeconds, 0);
    EXPECT_EQ(r.Command.text(), "verify");
    EXPECT_EQ(r.Profile.text(), "standard");
    EXPECT_EQ(r.CatalogSHA256, catalog.SHA256);
    // A catalog trusted by exact pin is reported as exact_sha256_pin.
    EXPECT_EQ(r.CatalogAuthority.text(), "exact_sha256_pin");
    EXPECT_EQ(r.Store.Scope.text(), "user");
    EXPECT_EQ(r.Store.Backend, "fake_backend");
    EXPECT_TRUE(r.DryRun);
    EXPECT_EQ(r.FallbackReason, "");
}

TEST_F(ExecuteTest, ReadOnlyCommandsReportWithoutWritingAnything) {
    struct Case {
        std::string command;
        bool dryRun;
        std::string status;
        std::vector<std::string> actions;
    };
    // Rows give command, dry-run flag, status and actions. verify and status report verified; plan
    // and every dry run report planned.
    const Case cases[] = {
        {"verify", false, "verified", {}},
        {"status", false, "verified", {}},
        {"verify", true, "verified", {}},  // the dry-run flag plays no part
        {"plan", false, "planned", {"root/add/", "issuing/add/", "old-root/preserve/", "old-mid/preserve/"}},
        {"install", true, "planned", {"root/add/", "issuing/add/"}},
        {"cleanup", true, "planned", {"old-root/preserve/", "old-mid/preserve/"}},
        {"reinstall", true, "planned", {}},  // a dry run plans nothing for an unknown command
    };
    // The store's inventory reports one legacy candidate, which every receipt must list.
    const LegacyCandidate legacy{
        std::string(64, 'a'), Role::root,
        "VEXA Old",           Time::fromUnix(1'900'000'000),
        ActionKind::preserve, "unrecognized_ca_requires_explicit_catalog_retirement_and_managed_ownership"};
    store.candidates = {legacy};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (c.dryRun ? " --dry-run" : ""));
        // The store persists across rows, so calls is cleared each time.
        store.calls.clear();
        const Outcome o = run(c.command, c.dryRun);
        EXPECT_FALSE(o.error) << errorOf(o);
        EXPECT_EQ(o.receipt.Status.text(), c.status);
        EXPECT_TRUE(o.receipt.UnrelatedPreserved);
        EXPECT_EQ(o.receipt.Error, "");
        ASSERT_TRUE(o.receipt.Actions);
        EXPECT_EQ(results(o), c.actions);
        ASSERT_TRUE(o.receipt.Certificates);
        EXPECT_EQ(o.receipt.Certificates->size(), catalog.Certificates.size());
        ASSERT_TRUE(o.receipt.LegacyCandidates);
        ASSERT_EQ(o.receipt.LegacyCandidates->size(), 1u);
        EXPECT_EQ((*o.receipt.LegacyCandidates)[0].Subject, "VEXA Old");
        // One look at the store, nothing changed, and no state directory at all.
        EXPECT_EQ(store.calls, std::vector<std::string>{"snapshot"});
        EXPECT_FALSE(fs::exists(state));
    }
}

// A root held in the store but recorded add_prepared counts as present yet not managed. Reports
// and a dry install still work, and no lock is taken.
TEST_F(ExecuteTest, ReadOnlyCommandsStillWorkOverAnUncertainLedger) {
    const Entry root = managed("root");
    hold(root);
    recordOnDisk({test::record(root, "add_prepared")});
    for (const char* command : {"verify", "plan"}) {
        SCOPED_TRACE(command);
        const Outcome o = run(command);
        EXPECT_FALSE(o.error) << errorOf(o);
        EXPECT_FALSE((*o.receipt.Certificates)[0].Managed);
        EXPECT_TRUE((*o.receipt.Certificates)[0].Present);
    }
    const Outcome dry = run("install", true);
    EXPECT_EQ(dry.receipt.Status.text(), "planned");
    EXPECT_FALSE(locked());
}

// A dry run fails exactly where the real run would fail before its first
// change, with the same error, and still changes nothing: no state
// directory, no lock, the ledger byte for byte, the plan as planned.
TEST_F(ExecuteTest, DryRunsFailWhereTheRealRunWouldFailBeforeItsFirstChange) {
    struct Case {
        std::string name;
        std::string command;  // run as a dry run (a plan as it is)
        std::string real;     // the real run it stands for
        bool retired;         // the store and the ledger hold the two retired certificates
        std::function<void(test::FakeStore&)> stage;
        std::string error;
        std::vector<std::string> actions;
    };
    const std::vector<std::string> installPlan{"root/add/", "issuing/add/"};
    const std::vector<std::string> cleanupPlan{"old-root/remove/", "old-mid/remove/"};
    const std::vector<std::string> fullPlan{"root/add/", "issuing/add/", "old-root/remove/", "old-mid/remove/"};
    // Each staged refusal targets a check made before a change, so the failure surfaces before the
    // store is touched.
    const auto addRefused = [](test::FakeStore& s) {
        s.checkAddError = Error::system("open", "/state/roots/x.crt", EEXIST);
    };
    const auto refreshRefused = [](test::FakeStore& s) { s.checkRefreshError = Error::code("OUTPUT_NOT_REGULAR"); };
    const auto removeRefused = [](test::FakeStore& s) {
        s.checkRemoveError = Error::code("LINUX_REMOVE_CERTIFICATE_CHANGED");
    };
    // The check's error is wrapped with the failing action and certificate ID.
    const std::string addFailed = "ADD_FAILED: root: open /state/roots/x.crt: File exists";
    const std::string refreshFailed = "STORE_REFRESH_FAILED_NO_FALLBACK: OUTPUT_NOT_REGULAR";
    // Removal goes deepest first, whatever the plan's order.
    const std::string removeFailed = "REMOVE_FAILED: old-mid: LINUX_REMOVE_CERTIFICATE_CHANGED";
    const Case cases[] = {
        {"install: an add refused", "install", "install", false, addRefused, addFailed, installPlan},
        {"install: the refresh refused", "install", "install", false, refreshRefused, refreshFailed, installPlan},
        {"plan: an add refused", "plan", "install", true, addRefused, addFailed, fullPlan},
        {"cleanup: a removal refused", "cleanup", "cleanup", true, removeRefused, removeFailed, cleanupPlan},
        {"plan: a removal refused, the adds pass", "plan", "cleanup", true, removeRefused, removeFailed, fullPlan},
        {"cleanup: the refresh refused", "cleanup", "cleanup", true, refreshRefused, refreshFailed, cleanupPlan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no state directory and a fresh store, so earlier rows leave nothing
        // behind.
        fs::remove_all(state);
        store = test::FakeStore{state};
        if (c.retired) {
            hold(managed("old-root"));
            hold(managed("old-mid"));
            recordOnDisk({test::record(managed("old-root"), "added"), test::record(managed("old-mid"), "added")});
        }
        // The ledger bytes are captured now, so the test can show the dry run leaves them
        // unchanged.
        const std::string ledgerBefore = c.retired ? test::readText(state + "/managed.json") : "";
        c.stage(store);

        // A plan runs as given; install and cleanup run with the dry-run flag set.
        const Outcome dry = run(c.command, c.command != "plan");

        expectFailed(dry, c.error);
        EXPECT_EQ(results(dry), c.actions);
        EXPECT_FALSE(dry.receipt.UnrelatedPreserved);
        EXPECT_EQ(dry.receipt.Certificates->size(), catalog.Certificates.size());
        EXPECT_EQ(store.calls, std::vector<std::string>{"snapshot"});
        if (c.retired) {
            EXPECT_EQ(test::readText(state + "/managed.json"), ledgerBefore);
            // The state directory still holds a single entry, the ledger, so no lock or other file
            // was made.
            EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
        } else {
            EXPECT_FALSE(fs::exists(state));
        }

        // The real run stops at the same place with the same words.
        const Outcome real = run(c.real);
        expectFailed(real, c.error);
        const States unchanged = c.retired ? States{{key("old-root"), "added"}, {key("old-mid"), "added"}} : States{};
        EXPECT_EQ(statesOnDisk(), unchanged);
        // None of the guarded changes reached the store during the real run.
        EXPECT_EQ(count("add root") + count("refresh") + count("remove " + key("old-mid")), 0);
        EXPECT_FALSE(locked());
    }
}

// The checks cover the install part first: both adds and a refresh. Then comes cleanup, deepest
// first (old-mid before old-root), with its own refresh. The receipt keeps plan order.
TEST_F(ExecuteTest, APlanChecksTheInstallAndThenTheCleanupInTheirOwnOrder) {
    hold(managed("old-root"));
    hold(managed("old-mid"));
    recordOnDisk({test::record(managed("old-root"), "added"), test::record(managed("old-mid"), "added")});

    const Outcome o = run("plan");

    EXPECT_FALSE(o.error) << errorOf(o);
    EXPECT_EQ(o.receipt.Status.text(), "planned");
    EXPECT_EQ(store.checks, (std::vector<std::string>{"add root", "add issuing", "refresh", "remove " + key("old-mid"),
                                                      "remove " + key("old-root"), "refresh"}));
    EXPECT_EQ(results(o),
              (std::vector<std::string>{"root/add/", "issuing/add/", "old-root/remove/", "old-mid/remove/"}));
}

// A failed first snapshot leaves empty certificate and action lists and no candidate list. The
// wrapped error keeps its errno, EACCES.
TEST_F(ExecuteTest, FailuresBeforeObservationLeaveEmptyListsAndNoCandidates) {
    store.snapshotErrors.emplace(1, Error::system("open", "/etc/ssl/certs/ca-certificates.crt", EACCES));
    const Outcome snapshotFailed = run("verify");
    expectFailed(snapshotFailed, "open /etc/ssl/certs/ca-certificates.crt: Permission denied");
    EXPECT_EQ(snapshotFailed.error->errnum(), EACCES);
    EXPECT_TRUE(snapshotFailed.receipt.Certificates && snapshotFailed.receipt.Certificates->empty());
    EXPECT_TRUE(snapshotFailed.receipt.Actions && snapshotFailed.receipt.Actions->empty());
    EXPECT_FALSE(snapshotFailed.receipt.LegacyCandidates);
    EXPECT_FALSE(snapshotFailed.receipt.UnrelatedPreserved);

    // A ledger of the other scope.
    ASSERT_TRUE(ensureStateDirectory(state, Scope::user, true));
    Ledger foreign = test::ledgerOf(Scope::user, {});
    // Writing a system-scope ledger into a user state directory is what makes it the wrong shape.
    foreign.Scope = Scope::system;
    // Written as plain text: only root may write a system ledger through the store's own writer.
    test::writeText(state + "/managed.json", encodeJson(foreign) + "\n", 0600);
    const Outcome ledgerFailed = run("status");
    expectFailed(ledgerFailed, "LEDGER_SHAPE_INVALID");
    EXPECT_TRUE(ledgerFailed.receipt.Certificates && ledgerFailed.receipt.Certificates->empty());
    EXPECT_FALSE(ledgerFailed.receipt.LegacyCandidates);
}

TEST_F(ExecuteTest, PlanningAndCommandFailuresKeepTheObservation) {
    // Planning fails after the store was observed. Actions stays absent, while certificates and
    // candidates are already filled.
    const Outcome badProfile = execute(catalog, Profile::unknown, Command::plan, false, store);
    expectFailed(badProfile, "PROFILE_INVALID");
    EXPECT_FALSE(badProfile.receipt.Actions);  // no list at all, written as null
    ASSERT_TRUE(badProfile.receipt.Certificates);
    EXPECT_EQ(badProfile.receipt.Certificates->size(), catalog.Certificates.size());
    EXPECT_TRUE(badProfile.receipt.LegacyCandidates);

    // An unknown command fails with an empty action list and never creates the state directory.
    const Outcome unknown = run("reinstall");
    expectFailed(unknown, "COMMAND_INVALID");
    EXPECT_TRUE(unknown.receipt.Actions && unknown.receipt.Actions->empty());
    EXPECT_FALSE(fs::exists(state));
}

// ---- the whole mutation ------------------------------------------------

TEST_F(ExecuteTest, InstallBracketsEveryAddInTheLedgerAndReadsItBack) {
    const Entry root = managed("root");
    const Entry issuing = managed("issuing");
    std::vector<States> seen;  // the ledger on disk at every snapshot, and whether the lock was held
    std::vector<bool> lockSeen;
    // Hooks on all seven snapshots record the ledger and the lock at each point; the sequence is
    // checked below.
    for (int n = 1; n <= 7; ++n) {
        store.beforeSnapshot[n] = [&](test::FakeStore&) {
            seen.push_back(statesOnDisk());
            lockSeen.push_back(locked());
        };
    }
    const Time before = now();

    const Outcome o = run("install");

    ASSERT_FALSE(o.error) << errorOf(o);
    EXPECT_EQ(o.receipt.Status.text(), "completed");
    EXPECT_TRUE(o.receipt.UnrelatedPreserved);
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/verified"}));
    EXPECT_EQ((*o.receipt.Actions)[0].Location, root.Location);
    EXPECT_EQ((*o.receipt.Actions)[1].Location, issuing.Location);
    // Snapshots in order: first look, under the lock, before each add, each read-back after its
    // refresh, and the final proof.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"snapshot", "snapshot",                               //
                                                     "snapshot", "add root", "refresh", "snapshot",        //
                                                     "snapshot", "add issuing", "refresh", "snapshot",  //
                                                     "snapshot"}));
    // Root first: prepared before its Add, added before the intermediate's turn.
    const States none;
    const States rootPrepared{{key("root"), "add_prepared"}};
    const States rootAdded{{key("root"), "added"}};
    const States bothHalf{{key("root"), "added"}, {key("issuing"), "add_prepared"}};
    const States both{{key("root"), "added"}, {key("issuing"), "added"}};
    // The prepared record appears between snapshot 3 and the Add. It becomes added only after the
    // read-back at snapshot 4, so snapshot 5 sees it added.
    EXPECT_EQ(seen, (std::vector<States>{none, none, none, rootPrepared, rootAdded, bothHalf, both}));
    // The lock is absent at the first look and held from snapshot 2 through the final proof, then
    // released.
    EXPECT_EQ(lockSeen, (std::vector<bool>{false, true, true, true, true, true, true}));
    EXPECT_FALSE(locked());

    const auto ledger = ledgerOnDisk();
    ASSERT_TRUE(ledger);
    const Managed& m = ledger->Entries->at(key("issuing"));
    // The slice compares only the Entry fields: digest, role and location.
    EXPECT_EQ(static_cast<const Entry&>(m), issuing);
    EXPECT_EQ(m.CatalogSHA256, catalog.SHA256);
    EXPECT_EQ(m.AddedAt.offsetSeconds, 0);
    EXPECT_FALSE(vexa::before(m.AddedAt, before));
    // The observation is taken again from the final snapshot and the changed ledger.
    for (const auto& obs : *o.receipt.Certificates) {
        const bool installed = obs.ID == "root" || obs.ID == "issuing";
        EXPECT_EQ(obs.Present, installed) << obs.ID;
        EXPECT_EQ(obs.Managed, installed) << obs.ID;
    }
}

// Both certificates are already present, even at other paths, so both become keep/preserved. No
// add or refresh runs and no ledger file is written. There are three snapshots: first, under the
// lock, and final.
TEST_F(ExecuteTest, InstallWithEverythingPresentKeepsAllAndNeverWritesTheLedger) {
    hold({catalog.byID("root")->SHA256, Role::root, "/etc/ssl/certs/ca-certificates.crt"});
    hold({catalog.byID("issuing")->SHA256, Role::intermediate, "/elsewhere/issuing.pem"});

    const Outcome o = run("install");

    ASSERT_FALSE(o.error) << errorOf(o);
    EXPECT_EQ(o.receipt.Status.text(), "completed");
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/keep/preserved", "issuing/keep/preserved"}));
    EXPECT_EQ(store.calls, (std::vector<std::string>{"snapshot", "snapshot", "snapshot"}));
    EXPECT_TRUE(fs::is_directory(state));  // made by the lock
    EXPECT_FALSE(fs::exists(state + "/managed.json"));
    EXPECT_FALSE(locked());
}

TEST_F(ExecuteTest, CleanupRemovesIntermediatesBeforeTheirRootsAndRecordsRemoval) {
    const Entry oldRoot = managed("old-root");
    const Entry oldMid = managed("old-mid");
    // A ledger record unknown to the catalog stays added and shows up as a preserve action with an
    // empty ID.
    const Entry stranger{std::string(64, 'e'), Role::root, state + "/roots/vexa-managed-e.crt"};
    hold(oldRoot);
    hold(oldMid);
    recordOnDisk({test::record(oldRoot, "added"), test::record(oldMid, "added"), test::record(stranger, "added")});

    const Outcome o = run("cleanup");

    ASSERT_FALSE(o.error) << errorOf(o);
    EXPECT_EQ(o.receipt.Status.text(), "completed");
    // Plan order was old-root, old-mid, stranger; the receipt shows the executed order.
    EXPECT_EQ(results(o),
              (std::vector<std::string>{"old-mid/remove/verified", "old-root/remove/verified", "/preserve/preserved"}));
    EXPECT_EQ(count("remove " + key("old-mid")), 1);
    const auto first = std::ranges::find(store.calls, "remove " + key("old-mid"));
    const auto second = std::ranges::find(store.calls, "remove " + key("old-root"));
    // Comparing positions in calls shows that old-mid was removed before old-root.
    EXPECT_LT(first, second);
    EXPECT_EQ(statesOnDisk(),
              (States{{key("old-root"), "removed"}, {key("old-mid"), "removed"}, {entryKey(stranger), "added"}}));
    // The stranger was never held by the store, so the store ends up empty.
    EXPECT_TRUE(store.content.empty());
    EXPECT_FALSE(locked());
    // The entries stay in the ledger with everything but their state unchanged.
    const auto ledger = ledgerOnDisk();
    EXPECT_EQ(ledger->Entries->at(key("old-mid")).Location, oldMid.Location);
    EXPECT_EQ(ledger->Entries->at(key("old-mid")).AddedAt, test::record(oldMid, "added").AddedAt);
}

// Depth counts issuer steps: root 0, policy 1, issuing 2. An empty or unknown ID gives 0.
TEST(ChainDepth, CountsIssuerStepsToTheRoot) {
    const VerifiedCatalog catalog = test::makeCatalog({
        {.id = "root"},
        {.id = "policy", .role = "intermediate", .issuer = "root"},
        {.id = "issuing", .role = "intermediate", .issuer = "policy"},
    });
    EXPECT_EQ(chainDepth(catalog, "root"), 0);
    EXPECT_EQ(chainDepth(catalog, "policy"), 1);
    EXPECT_EQ(chainDepth(catalog, "issuing"), 2);
    EXPECT_EQ(chainDepth(catalog, ""), 0);
    EXPECT_EQ(chainDepth(catalog, "unknown"), 0);
}

// Each row is checked both ways round. Excluded keys are ignored whether they differ or are
// missing on one side, but excluding another key hides nothing.
TEST(SnapshotsMatch, ComparesEveryFieldOutsideTheExcludedKeys) {
    const Entry a{std::string(64, 'a'), Role::root, "/anchors/a.crt"};
    const Entry b{std::string(64, 'b'), Role::intermediate, "/chain/b.crt"};
    const Entry aMoved{a.SHA256, a.Role, "/anchors/a2.crt"};
    const SnapshotMap base{{entryKey(a), a}, {entryKey(b), b}};
    struct Case {
        std::string name;
        SnapshotMap left;
        SnapshotMap right;
        std::set<std::string> excluded;
        bool match;
    };
    const Case cases[] = {
        {"equal", base, base, {}, true},
        {"both empty", {}, {}, {}, true},
        {"location differs", base, {{entryKey(a), aMoved}, {entryKey(b), b}}, {}, false},
        {"key missing", base, {{entryKey(b), b}}, {}, false},
        {"key added", base, {{entryKey(a), a}, {entryKey(b), b}, {"root:" + std::string(64, 'c'), a}}, {}, false},
        {"differing key excluded", base, {{entryKey(a), aMoved}, {entryKey(b), b}}, {entryKey(a)}, true},
        {"missing key excluded", base, {{entryKey(b), b}}, {entryKey(a)}, true},
        {"another key excluded", base, {{entryKey(b), b}}, {entryKey(b)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snapshotsMatch(c.left, c.right, c.excluded), c.match);
        EXPECT_EQ(snapshotsMatch(c.right, c.left, c.excluded), c.match);
    }
}

// ---- checks before anything changes -------------------------------------

TEST_F(ExecuteTest, AnUncertainEarlierOperationStopsMutationBeforeTheLock) {
    // Either prepared state from an earlier run blocks install and cleanup after the first
    // snapshot. The run stops before the lock and leaves the ledger as it was.
    for (const char* state_ : {"add_prepared", "remove_prepared"}) {
        for (const char* command : {"install", "cleanup"}) {
            SCOPED_TRACE(std::string(state_) + " " + command);
            store.calls.clear();
            const Entry oldRoot = managed("old-root");
            recordOnDisk({test::record(oldRoot, state_)});
            const auto before = ledgerOnDisk();

            const Outcome o = run(command);

            expectFailed(o, "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY");
            EXPECT_EQ(store.calls, std::vector<std::string>{"snapshot"});
            EXPECT_FALSE(locked());
            EXPECT_EQ(ledgerOnDisk(), before);
            EXPECT_FALSE(o.receipt.UnrelatedPreserved);
        }
    }
}

TEST_F(ExecuteTest, AHeldLockStopsTheRunAndStaysInPlace) {
    // A lock held by another holder is never removed by the run, and nothing is read under it.
    auto other = lockState(state, Scope::user);
    ASSERT_TRUE(other) << other.error().text();

    const Outcome o = run("install");

    expectFailed(o, "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL");
    EXPECT_EQ(store.calls, std::vector<std::string>{"snapshot"});  // no reading under a lock it does not hold
    EXPECT_TRUE(locked());
    EXPECT_FALSE(fs::exists(state + "/managed.json"));
}

// The lock file goes away (an operator removes it) or is put out of reach
// while the install works. A lock that is gone is released all the same and
// the run's outcome stands; one that cannot be removed fails the finished
// run with the lock's code and why it stayed, after every add was made.
TEST_F(ExecuteTest, ALockThatVanishedIsReleasedAndOneThatStaysSaysWhy) {
    const std::string lock = state + "/operation.lock";
    struct Case {
        std::string name;
        // Runs at snapshot 3, while the run holds the lock; the install then goes on to
        // completion.
        std::function<void()> during;
        std::string error;  // empty: completed
        bool lockAfter;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(lock); }, "", false},
        {"replaced by a directory",
         [&] {
             fs::remove(lock);
             fs::create_directory(lock);
         },
         "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL: remove " + lock + ": Is a directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        test::FakeStore fresh{state};
        // The third snapshot is the one before the first add, under the lock.
        fresh.beforeSnapshot[3] = [&](test::FakeStore&) {
            ASSERT_TRUE(locked());
            c.during();
        };
        const Outcome o = execute(catalog, Profile::standard, Command::install, false, fresh);

        EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/verified"}));
        EXPECT_EQ(statesOnDisk(), (States{{key("root"), "added"}, {key("issuing"), "added"}}));
        if (c.error.empty()) {
            EXPECT_FALSE(o.error) << errorOf(o);
            EXPECT_EQ(o.receipt.Status.text(), "completed");
        } else {
            expectFailed(o, c.error);
        }
        EXPECT_EQ(fs::exists(lock), c.lockAfter);
    }
}

// The snapshot under the lock and the ledger read with it are compared to the first look. Any
// difference stops the run with both adds still planned and the lock released.
TEST_F(ExecuteTest, ChangesBetweenPlanningAndTheLockStopTheRun) {
    const Entry intruder{std::string(64, 'f'), Role::root, "/usr/local/share/ca-certificates/intruder.crt"};
    const Entry foreignRecord{std::string(64, 'd'), Role::root, "/somewhere/d.crt"};
    struct Case {
        std::string name;
        bool storeChanges;
        bool ledgerChanges;
        std::string error;
    };
    const Case cases[] = {
        {"store", true, false, "STORE_CHANGED_BEFORE_MUTATION"},
        {"ledger", false, true, "LEDGER_CHANGED_BEFORE_MUTATION"},
        {"both: the store is compared first", true, true, "STORE_CHANGED_BEFORE_MUTATION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        test::FakeStore fresh{state};
        fresh.beforeSnapshot[2] = [&](test::FakeStore& s) {
            if (c.storeChanges) s.content[entryKey(intruder)] = intruder;
            if (c.ledgerChanges) {
                ASSERT_TRUE(writeLedger(state, test::ledgerOf(Scope::user, {test::record(foreignRecord, "removed")})));
            }
        };

        const Outcome o = execute(catalog, Profile::standard, Command::install, false, fresh);

        expectFailed(o, c.error);
        EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/", "issuing/add/"}));
        // Only two snapshots are taken, and no add or refresh follows.
        EXPECT_EQ(fresh.calls, (std::vector<std::string>{"snapshot", "snapshot"}));
        EXPECT_FALSE(locked());
    }
}

// The ledger's AddedAt is rewritten as the same instant with an offset. At snapshot 2 the same
// instant goes back in UTC. The run must still see a changed ledger, so the comparison keeps the
// offset and not only the instant.
TEST_F(ExecuteTest, TheLedgerComparisonSeesTheRecordedTimeZone) {
    const Managed m = test::record(managed("old-root"), "removed");
    recordOnDisk({m});
    // The first reading finds the time written with an offset, as an operator's editor may leave it ...
    const std::string path = state + "/managed.json";
    std::ifstream in(path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string utc = formatUTC(m.AddedAt);
    std::string shifted = formatUTC(m.AddedAt.addSeconds(3600));
    // The hour is shifted forward and the last character of the UTC text is replaced by +01:00, so
    // the text names the same instant as utc.
    shifted.replace(shifted.size() - 1, 1, "+01:00");
    ASSERT_NE(text.find(utc), std::string::npos);
    text.replace(text.find(utc), utc.size(), shifted);
    ASSERT_TRUE(test::atomicFile(path, asBytes(text), 0600));
    // ... and the second reading the same instant in UTC.
    store.beforeSnapshot[2] = [&](test::FakeStore&) {
        ASSERT_TRUE(writeLedger(state, test::ledgerOf(Scope::user, {m})));
    };

    expectFailed(run("install"), "LEDGER_CHANGED_BEFORE_MUTATION");
}

// ---- stops during the mutation -------------------------------------------
// Install of root then issuing; snapshots: 1 first, 2 under the lock,
// 3 before root, 4 root's read-back, 5 before issuing, 6 issuing's read-back, 7 final.

TEST_F(ExecuteTest, DriftBeforeAMutationStopsItAndMarksOnlyThisRunsChanges) {
    // Changes at snapshot 5, after root is verified and before issuing starts. An unrelated entry
    // vanishing leaves root added. The run's own root vanishing or moving is marked back to
    // add_prepared.
    const Entry unrelated{std::string(64, 'f'), Role::root, "/etc/ssl/certs/ca-certificates.crt"};
    struct Case {
        std::string name;
        std::function<void(test::FakeStore&)> change;
        States ledger;
    };
    const Case cases[] = {
        {"an unrelated entry goes", [&](test::FakeStore& s) { s.content.erase(entryKey(unrelated)); },
         States{{key("root"), "added"}}},
        {"the root this run added goes", [&](test::FakeStore& s) { s.content.erase(key("root")); },
         States{{key("root"), "add_prepared"}}},
        {"the root this run added moves",
         [&](test::FakeStore& s) { s.content[key("root")].Location = "/elsewhere/root.crt"; },
         States{{key("root"), "add_prepared"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        test::FakeStore fresh{state};
        // The unrelated entry is held from the start, so the first snapshots already include it.
        fresh.content[entryKey(unrelated)] = unrelated;
        fresh.beforeSnapshot[5] = c.change;

        const Outcome o = execute(catalog, Profile::standard, Command::install, false, fresh);

        expectFailed(o, "STORE_CHANGED_DURING_OPERATION");
        EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/"}));
        EXPECT_EQ(std::ranges::count(fresh.calls, "add issuing"), 0);
        EXPECT_EQ(statesOnDisk(), c.ledger);
        EXPECT_FALSE(o.receipt.UnrelatedPreserved);
        EXPECT_FALSE(locked());
    }
}

// Drift combined with a broken ledger gives an error that names both; the ledger error stays
// reachable as the cause.
TEST_F(ExecuteTest, DriftWhoseMarkingCannotBeWrittenSaysSo) {
    store.beforeSnapshot[5] = [&](test::FakeStore& s) {
        s.content.erase(key("root"));
        breakLedgerWrites();
    };
    const Outcome o = run("install");
    expectFailed(o, "STORE_CHANGED_DURING_OPERATION_LEDGER_UPDATE_FAILED_NO_REPLAY: OUTPUT_NOT_REGULAR");
    ASSERT_NE(o.error->cause(), nullptr);
    EXPECT_EQ(o.error->cause()->text(), "OUTPUT_NOT_REGULAR");
    EXPECT_FALSE(locked());
}

// The ledger breaks before root is prepared. That write fails, so the Add never happens and both
// actions stay empty.
TEST_F(ExecuteTest, AFailingLedgerWriteStopsBeforeTheStoreIsTouched) {
    store.beforeSnapshot[3] = [&](test::FakeStore&) { breakLedgerWrites(); };
    const Outcome o = run("install");
    expectFailed(o, "OUTPUT_NOT_REGULAR");
    EXPECT_EQ(count("add root"), 0);
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/", "issuing/add/"}));
    EXPECT_FALSE(locked());
}

// A failing Add marks root uncertain_not_replayed. Failures after the Add leave root's result
// empty. Every row keeps root add_prepared, calls Add once, and never tries issuing.
TEST_F(ExecuteTest, AddStopsLeaveThePreparedRecordAndTheRightResult) {
    struct Case {
        std::string name;
        std::function<void(test::FakeStore&)> stage;
        std::string error;
        std::string rootResult;
        bool rootHeld;  // the store holds the root afterwards
    };
    const Case cases[] = {
        {"Add fails", [](test::FakeStore& s) { s.addError = Error::system("open", "/state/roots/x.crt", EEXIST); },
         "ADD_FAILED: root: open /state/roots/x.crt: File exists", "uncertain_not_replayed", false},
        {"refresh fails",
         [](test::FakeStore& s) {
             s.refreshError = Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: /usr/sbin/update-ca-certificates");
         },
         "STORE_REFRESH_FAILED_NO_FALLBACK: NATIVE_UTILITY_UNAVAILABLE: /usr/sbin/update-ca-certificates", "", true},
        {"read-back misses the entry", [](test::FakeStore& s) { s.addTakesEffect = false; }, "ADD_READBACK_MISMATCH",
         "", false},
        {"read-back shows another location",
         [](test::FakeStore& s) {
             // At snapshot 4, root's read-back, every held entry is moved, so the key is found at
             // the wrong place.
             s.beforeSnapshot[4] = [](test::FakeStore& t) {
                 for (auto& [k, e] : t.content) e.Location = "/elsewhere/" + k;
             };
         },
         "ADD_READBACK_MISMATCH", "", true},
        {"read-back snapshot fails",
         [](test::FakeStore& s) { s.snapshotErrors.emplace(4, Error::code("INPUT_CHANGED")); }, "INPUT_CHANGED", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        test::FakeStore fresh{state};
        c.stage(fresh);

        const Outcome o = execute(catalog, Profile::standard, Command::install, false, fresh);

        expectFailed(o, c.error);
        EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/" + c.rootResult, "issuing/add/"}));
        EXPECT_EQ(statesOnDisk(), (States{{key("root"), "add_prepared"}}));
        EXPECT_EQ(fresh.content.contains(key("root")), c.rootHeld);
        EXPECT_EQ(std::ranges::count(fresh.calls, "add issuing"), 0);  // nothing after the stop
        EXPECT_EQ(std::ranges::count(fresh.calls, "add root"), 1);      // and nothing replayed
        EXPECT_FALSE(locked());
    }
}

// ADD_FAILED wraps the store's error: the unavailable flag shows through, and the original error
// is the cause.
TEST_F(ExecuteTest, TheStoresErrorStaysInspectableInsideAddFailed) {
    store.addError = Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: /usr/sbin/update-ca-certificates");
    const Outcome o = run("install");
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->isUnavailable());
    ASSERT_NE(o.error->cause(), nullptr);
    EXPECT_EQ(o.error->cause()->text(), "NATIVE_UTILITY_UNAVAILABLE: /usr/sbin/update-ca-certificates");
}

// A failed Add leaves root add_prepared. That blocks later install and cleanup but not status, and
// the Add is never repeated.
TEST_F(ExecuteTest, AnUncertainAddBlocksTheNextMutatingRunButNotReports) {
    store.addError = Error::code("boom");
    expectFailed(run("install"), "ADD_FAILED: root: boom");
    store.addError.reset();

    expectFailed(run("install"), "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY");
    expectFailed(run("cleanup"), "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY");
    EXPECT_EQ(run("status").receipt.Status.text(), "verified");
    EXPECT_EQ(count("add root"), 1);
}

TEST_F(ExecuteTest, AKeyAlreadyHeldWhenItsAddComesStopsWithAddTargetChanged) {
    // Two catalog roots with one digest: the second add finds the key the first one made.
    addTwinOf("root", "twin");

    const Outcome o = run("install");

    // Root and issuing are added and verified. The twin then finds its key already held and stops
    // before any Add, so no separate ledger entry appears for it.
    expectFailed(o, "ADD_TARGET_CHANGED");
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/verified", "twin/add/"}));
    EXPECT_EQ(statesOnDisk(), (States{{key("root"), "added"}, {key("issuing"), "added"}}));
    EXPECT_EQ(count("add twin"), 0);
}

// Both retired certificates are held and recorded added. The table test calls SetUp again after
// replacing the store.
class CleanupStopTest : public ExecuteTest {
protected:
    void SetUp() override {
        hold(managed("old-root"));
        hold(managed("old-mid"));
        recordOnDisk({test::record(managed("old-root"), "added"), test::record(managed("old-mid"), "added")});
    }
};

// Cleanup of old-mid then old-root; snapshots: 1 first, 2 under the lock,
// 3 before old-mid, 4 its read-back, 5 before old-root, 6 its read-back, 7 final.
TEST_F(CleanupStopTest, RemoveStopsLeaveThePreparedRecordAndTheRightResult) {
    struct Case {
        std::string name;
        std::function<void(test::FakeStore&)> stage;
        std::string error;
        std::string midResult;
    };
    const Case cases[] = {
        {"Remove fails", [](test::FakeStore& s) { s.removeError = Error::code("LINUX_REMOVE_CERTIFICATE_CHANGED"); },
         "REMOVE_FAILED: old-mid: LINUX_REMOVE_CERTIFICATE_CHANGED", "uncertain_not_replayed"},
        {"refresh fails", [](test::FakeStore& s) { s.refreshError = Error::code("APPLICATION_BUNDLE_INVALID"); },
         "STORE_REFRESH_FAILED_NO_FALLBACK: APPLICATION_BUNDLE_INVALID", ""},
        {"read-back still holds it", [](test::FakeStore& s) { s.removeTakesEffect = false; },
         "REMOVE_READBACK_MISMATCH", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is replaced and SetUp rerun for each row, so staged failures and content
        // cannot carry over; recordOnDisk rewrites the ledger.
        store = test::FakeStore{state};
        SetUp();
        c.stage(store);

        const Outcome o = run("cleanup");

        expectFailed(o, c.error);
        EXPECT_EQ(results(o), (std::vector<std::string>{"old-mid/remove/" + c.midResult, "old-root/remove/"}));
        // old-mid, removed first, stays remove_prepared, and old-root is left untouched.
        EXPECT_EQ(statesOnDisk(), (States{{key("old-root"), "added"}, {key("old-mid"), "remove_prepared"}}));
        EXPECT_EQ(count("remove " + key("old-root")), 0);
        EXPECT_FALSE(locked());
    }
}

// old-mid is removed and verified. old-twin shares its key, finds it gone and stops, so old-root
// is never removed.
TEST_F(CleanupStopTest, AKeyAlreadyGoneWhenItsRemovalComesStopsWithRemoveTargetChanged) {
    // Two retired intermediates with one digest: the second removal finds nothing to remove.
    addTwinOf("old-mid", "old-twin");

    const Outcome o = run("cleanup");

    expectFailed(o, "REMOVE_TARGET_CHANGED");
    EXPECT_EQ(results(o),
              (std::vector<std::string>{"old-mid/remove/verified", "old-twin/remove/", "old-root/remove/"}));
    EXPECT_EQ(statesOnDisk(), (States{{key("old-root"), "added"}, {key("old-mid"), "removed"}}));
}

// ---- the final proof -----------------------------------------------------

TEST_F(ExecuteTest, FinalProofMarksWhatThisRunChangedAndNothingElse) {
    // Changes at snapshot 7, the final proof. Deleting an added certificate marks it add_prepared,
    // which blocks the next install. An unrelated change marks nothing but clears
    // UnrelatedPreserved, and the next install completes.
    const Entry unrelated{std::string(64, 'f'), Role::root, "/etc/ssl/certs/ca-certificates.crt"};
    struct Case {
        std::string name;
        std::function<void(test::FakeStore&)> change;
        States ledger;
        bool unrelatedPreserved;
        std::string nextInstall;  // the next install's error; empty: it completes
    };
    const Case cases[] = {
        {"an added certificate is deleted", [&](test::FakeStore& s) { s.content.erase(key("issuing")); },
         States{{key("root"), "added"}, {key("issuing"), "add_prepared"}}, true,
         "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY"},
        {"an unrelated entry changes",
         [&](test::FakeStore& s) { s.content[entryKey(unrelated)].Location = "/etc/ssl/certs/other.pem"; },
         States{{key("root"), "added"}, {key("issuing"), "added"}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        test::FakeStore fresh{state};
        fresh.content[entryKey(unrelated)] = unrelated;
        fresh.beforeSnapshot[7] = c.change;

        const Outcome o = execute(catalog, Profile::standard, Command::install, false, fresh);

        expectFailed(o, "FINAL_STORE_STATE_MISMATCH_NO_REPLAY");
        EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/verified"}));
        EXPECT_EQ(statesOnDisk(), c.ledger);
        EXPECT_EQ(o.receipt.UnrelatedPreserved, c.unrelatedPreserved);
        // The observation is the final one: the root is there and managed.
        EXPECT_TRUE((*o.receipt.Certificates)[0].Present);
        EXPECT_TRUE((*o.receipt.Certificates)[0].Managed);
        EXPECT_FALSE(locked());

        // A marked entry stops the next mutating run before anything else.
        fresh.beforeSnapshot.clear();
        const Outcome next = execute(catalog, Profile::standard, Command::install, false, fresh);
        if (c.nextInstall.empty()) {
            EXPECT_FALSE(next.error) << errorOf(next);
        } else {
            expectFailed(next, c.nextInstall);
        }
    }
}

// old-mid reappearing at the final proof is marked remove_prepared again; old-root stays removed.
TEST_F(CleanupStopTest, ARemovedCertificateBackInTheStoreIsMarkedRemovePrepared) {
    const Entry mid = managed("old-mid");
    store.beforeSnapshot[7] = [&](test::FakeStore& s) { s.content[entryKey(mid)] = mid; };

    const Outcome o = run("cleanup");

    expectFailed(o, "FINAL_STORE_STATE_MISMATCH_NO_REPLAY");
    EXPECT_EQ(statesOnDisk(), (States{{key("old-root"), "removed"}, {key("old-mid"), "remove_prepared"}}));
    EXPECT_TRUE(o.receipt.UnrelatedPreserved);  // only keys this run touched differ
}

// When the marking cannot be written, the receipt keeps the observation from before the run.
TEST_F(ExecuteTest, FinalMismatchWhoseMarkingCannotBeWrittenKeepsTheFirstObservation) {
    store.beforeSnapshot[7] = [&](test::FakeStore& s) {
        s.content.erase(key("root"));
        breakLedgerWrites();
    };
    const Outcome o = run("install");
    expectFailed(o, "FINAL_STORE_STATE_MISMATCH_LEDGER_UPDATE_FAILED_NO_REPLAY: OUTPUT_NOT_REGULAR");
    EXPECT_EQ(o.error->cause()->text(), "OUTPUT_NOT_REGULAR");
    EXPECT_FALSE((*o.receipt.Certificates)[0].Present);  // as first observed, before the run added it
    EXPECT_FALSE((*o.receipt.Certificates)[0].Managed);
    EXPECT_FALSE(locked());
}

TEST_F(ExecuteTest, AConfirmationThatCannotBeWrittenKeepsVerifiedAndStops) {
    // The store's read-back of the root is the last moment before its confirmation is written.
    store.beforeSnapshot[4] = [&](test::FakeStore&) { breakLedgerWrites(); };
    const Outcome o = run("install");
    expectFailed(o, "OUTPUT_NOT_REGULAR");
    // Root's verified result stands, but the run stops before issuing's add begins.
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/verified", "issuing/add/"}));
    EXPECT_EQ(count("add issuing"), 0);
}

// ---- stop signals ----------------------------------------------------------

// Snapshots of both mutating runs: 1 first, 2 under the lock, 3 before the
// first change, 4 its read-back, 5 before the second change is prepared.
TEST_F(ExecuteTest, AStopSignalFinishesTheChangeInHandAndStartsNoOther) {
    // Each point gives the snapshot at which the signal is raised and whether the first change is
    // finished by then.
    struct Point {
        const char* name;
        int snapshot;
        bool firstDone;
    };
    const Point points[] = {
        {"at the lock", 2, false}, {"inside the first change", 4, true}, {"between the two changes", 5, true}};
    struct Mutation {
        std::string command, first, second, action;
        States start, firstDone, end;
    };
    const std::vector<Mutation> mutations = {
        {"install",
         "root",
         "issuing",
         "add",
         {},
         {{key("root"), "added"}},
         {{key("root"), "added"}, {key("issuing"), "added"}}},
        {"cleanup",
         "old-mid",
         "old-root",
         "remove",
         {{key("old-root"), "added"}, {key("old-mid"), "added"}},
         {{key("old-root"), "added"}, {key("old-mid"), "removed"}},
         {{key("old-root"), "removed"}, {key("old-mid"), "removed"}}},
    };
    // For every signal, mutation and point, the run stops naming the signal. It finishes only the
    // change in hand and releases the lock, and a later run without signals completes.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Mutation& m : mutations) {
            for (const Point& point : points) {
                SCOPED_TRACE(signalName(signal) + " " + m.command + " " + point.name);
                fs::remove_all(state);
                store = test::FakeStore{state};
                if (m.command == "cleanup") {
                    hold(managed("old-root"));
                    hold(managed("old-mid"));
                    recordOnDisk(
                        {test::record(managed("old-root"), "added"), test::record(managed("old-mid"), "added")});
                }
                {
                    // Under the default disposition these signals would end the test process, so
                    // StopSignals is kept in scope for the stopping run only.
                    const StopSignals stopSignals;
                    store.beforeSnapshot[point.snapshot] = [&](test::FakeStore&) { ::raise(signal); };

                    const Outcome o = run(m.command);

                    expectFailed(o, "OPERATION_INTERRUPTED_BY_SIGNAL: " + signalName(signal));
                    const std::string firstResult = point.firstDone ? "verified" : "";
                    EXPECT_EQ(results(o), (std::vector<std::string>{m.first + "/" + m.action + "/" + firstResult,
                                                                    m.second + "/" + m.action + "/"}));
                    EXPECT_EQ(statesOnDisk(), point.firstDone ? m.firstDone : m.start);
                    // Adds are recorded by ID and removals by key, so the call string is built to
                    // match each.
                    EXPECT_EQ(count(m.action + " " + (m.action == "add" ? m.second : key(m.second))), 0);
                    EXPECT_FALSE(locked());
                }
                // Once the signal is dealt with, a rerun completes the rest.
                store.beforeSnapshot.clear();
                const Outcome again = run(m.command);
                ASSERT_FALSE(again.error) << errorOf(again);
                EXPECT_EQ(again.receipt.Status.text(), "completed");
                EXPECT_EQ(statesOnDisk(), m.end);
            }
        }
    }
}

// The stop keeps the name of the first signal, SIGTERM, even though a SIGINT is raised later.
TEST_F(ExecuteTest, ASecondSignalNeitherBreaksTheChangeNorRenamesTheStop) {
    const StopSignals stopSignals;
    store.beforeSnapshot[3] = [](test::FakeStore&) { ::raise(SIGTERM); };
    store.beforeSnapshot[4] = [](test::FakeStore&) { ::raise(SIGINT); };
    const Outcome o = run("install");
    expectFailed(o, "OPERATION_INTERRUPTED_BY_SIGNAL: SIGTERM");
    // Snapshot 3 comes before the first change is prepared: nothing starts.
    EXPECT_EQ(results(o), (std::vector<std::string>{"root/add/", "issuing/add/"}));
    EXPECT_EQ(count("add root"), 0);
    EXPECT_FALSE(locked());
}

// Read-only commands check the same stop: a SIGHUP at their single snapshot fails them with the
// same code, and no ledger is written.
TEST_F(ExecuteTest, ReadOnlyCommandsStopWithTheSameCode) {
    for (const char* command : {"verify", "status", "plan"}) {
        SCOPED_TRACE(command);
        const StopSignals stopSignals;
        store.beforeSnapshot.clear();
        // The counter is reset so hook 1 fires on this command's first snapshot.
        store.snapshots = 0;
        store.beforeSnapshot[1] = [](test::FakeStore&) { ::raise(SIGHUP); };
        const Outcome o = run(command);
        expectFailed(o, "OPERATION_INTERRUPTED_BY_SIGNAL: SIGHUP");
        EXPECT_FALSE(fs::exists(state + "/managed.json"));
    }
}

}  // namespace
}  // namespace vexa
