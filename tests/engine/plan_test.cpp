// Planning: the install part, every reason of the cleanup part in its order
// of precedence, ledger entries outside the catalog, and what each command
// gets.
#include "engine/plan.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace vexa {
namespace {

class PlanTest : public ::testing::Test {
protected:
    // Six certificates: an active root and its intermediate; a retired root and a retired
    // intermediate, both with cleanupAllowed; a retired root without cleanupAllowed; and a root
    // listed only by the pqc profile.
    VerifiedCatalog catalog = test::makeCatalog({
        {.id = "root"},
        {.id = "issuing", .role = "intermediate", .issuer = "root"},
        {.id = "old-root", .lifecycle = "retired", .cleanupAllowed = true},
        {.id = "old-mid", .role = "intermediate", .issuer = "old-root", .lifecycle = "retired", .cleanupAllowed = true},
        {.id = "kept-root", .lifecycle = "retired"},
        {.id = "pqc-root", .profiles = {"pqc"}},
    });

    Entry at(std::string_view id, std::string location) const {
        return test::entryAt(catalog, id, std::move(location));
    }
    // Parses the profile and command text, then calls makePlan. An error fails the test, and an
    // empty list is returned so the test can continue.
    std::vector<Action> plan(std::string_view command, const SnapshotMap& snapshot, const Ledger& ledger,
                             std::string_view profile = "standard") const {
        auto actions = makePlan(catalog, parseTerm<Profile>(profile), parseTerm<Command>(command), snapshot, ledger);
        EXPECT_TRUE(actions) << actions.error().text();
        return actions ? *actions : std::vector<Action>{};
    }
    // Returns null when no action has the ID, so callers ASSERT_NE before dereferencing.
    static const Action* byID(const std::vector<Action>& actions, std::string_view id) {
        for (const Action& a : actions) {
            if (a.ID == id) return &a;
        }
        return nullptr;
    }
};

// root is in the snapshot and gets "keep"; issuing is absent and gets "add". The root comes first
// because it issues the intermediate. The retired certificates and pqc-root have no place in the
// standard install part.
TEST_F(PlanTest, InstallAddsWhatIsAbsentAndKeepsWhatIsPresentIssuersFirst) {
    const Entry rootInBundle = at("root", "/etc/ssl/certs/ca-certificates.crt");
    // The ledger is not consulted: an "added" record of an absent intermediate changes nothing.
    const Ledger ledger = test::ledgerOf(Scope::user, {test::record(at("issuing", "/x/chain/i.crt"), "added")});

    // The snapshot holds only root, so issuing is absent even though the ledger records it as
    // added.
    const auto actions = plan("install", {{entryKey(rootInBundle), rootInBundle}}, ledger);

    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].ID, "root");
    EXPECT_EQ(actions[0].Action.text(), "keep");
    EXPECT_EQ(actions[0].Reason, "exact_ca_already_present_no_ownership_adoption");
    EXPECT_EQ(actions[0].Location, "");  // the install part never carries a location
    EXPECT_EQ(actions[1].ID, "issuing");
    EXPECT_EQ(actions[1].SHA256, catalog.byID("issuing")->SHA256);
    EXPECT_EQ(actions[1].Role.text(), "intermediate");
    EXPECT_EQ(actions[1].Action.text(), "add");
    EXPECT_EQ(actions[1].Reason, "verified_active_ca_absent");
    // Result stays empty: a plan only describes actions and carries none of them out.
    for (const Action& a : actions) EXPECT_EQ(a.Result.text(), "");
}

TEST_F(PlanTest, InstallFollowsTheChosenProfile) {
    // Under pqc only pqc-root is listed, so root and issuing get no install action.
    const auto actions = plan("install", {}, test::ledgerOf(Scope::user, {}), "pqc");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].ID, "pqc-root");
    EXPECT_EQ(actions[0].Action.text(), "add");
}

// The order of precedence can be read from the cases. "removed earlier and absent" gives
// not_installer_added rather than already_absent, so the ledger check comes before the presence
// check. "not recorded beats not allowed" shows the ledger check also comes before cleanupAllowed.
// Location is compared only after both of these.
TEST_F(PlanTest, RetiredCertificateGetsTheFirstReasonThatApplies) {
    const std::string P = "/home/op/.local/share/vexa-certificate-installer/roots/vexa-managed-p.crt";
    const std::string Q = "/usr/local/share/ca-certificates/other.crt";
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> ledgerState;  // recorded at P; none: no ledger entry
        std::optional<std::string> storeAt;      // none: the store does not hold the key
        std::string action;
        std::string reason;
    };
    const Case cases[] = {
        {"every condition holds", "old-root", "added", P, "remove", "catalog_retired_exact_installer_added_ca"},
        {"held elsewhere", "old-root", "added", Q, "preserve", "managed_location_changed"},
        {"gone from the store", "old-root", "added", std::nullopt, "preserve", "already_absent"},
        {"never recorded", "old-root", std::nullopt, P, "preserve", "not_installer_added"},
        {"removed earlier and absent", "old-root", "removed", std::nullopt, "preserve", "not_installer_added"},
        {"add only prepared", "old-root", "add_prepared", P, "preserve", "not_installer_added"},
        {"removal only prepared", "old-root", "remove_prepared", P, "preserve", "not_installer_added"},
        {"cleanup not allowed", "kept-root", "added", P, "preserve", "retirement_not_authorized"},
        {"not recorded beats not allowed", "kept-root", std::nullopt, P, "preserve", "not_installer_added"},
        {"intermediate removable", "old-mid", "added", P, "remove", "catalog_retired_exact_installer_added_ca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap snapshot;
        // The snapshot holds the case's certificate under its catalog key at storeAt, or not at
        // all.
        if (c.storeAt) snapshot[test::keyOf(catalog, c.id)] = at(c.id, *c.storeAt);
        std::vector<Managed> records;
        // Every ledger record sits at P. A store copy at Q therefore has a location that differs
        // from the record's.
        if (c.ledgerState) records.push_back(test::record(at(c.id, P), *c.ledgerState));

        const auto actions = plan("cleanup", snapshot, test::ledgerOf(Scope::user, records));
        const Action* a = byID(actions, c.id);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Action.text(), c.action);
        EXPECT_EQ(a->Reason, c.reason);
        // Location is taken from the store copy, or is empty when the store does not hold the key.
        EXPECT_EQ(a->Location, c.storeAt.value_or(""));
        EXPECT_EQ(a->SHA256, catalog.byID(c.id)->SHA256);
        EXPECT_EQ(a->Role, catalog.byID(c.id)->Role);
    }
}

// old-mid is made retained legacy and is issued by old-root. That keeps old-root in use, so it is
// preserved even though every removal condition below holds.
TEST_F(PlanTest, RetiredCertificateOnAChainStillInUseIsPreservedWhateverElseHolds) {
    // A retained intermediate that still leads through the retired root.
    catalog.Certificates[catalog.ByID.at("old-mid")].Lifecycle = Lifecycle::retainedLegacy;
    // The same location in the snapshot and the ledger, so only the chain dependency stands in the
    // way of removal.
    const Entry file = at("old-root", "/state/roots/vexa-managed-old.crt");
    const auto actions =
        plan("cleanup", {{entryKey(file), file}}, test::ledgerOf(Scope::user, {test::record(file, "added")}));
    const Action* a = byID(actions, "old-root");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Action.text(), "preserve");
    EXPECT_EQ(a->Reason, "active_or_retained_chain_dependency");
    EXPECT_EQ(a->Location, file.Location);
}

// issuing is given kept-root's digest while keeping its role and issuer. kept-root is then
// preserved as a dependency, which shows the check matches on digest regardless of role.
TEST_F(PlanTest, ChainDependencyCountsTheDigestUnderEitherRole) {
    // The retired root's digest also names an active intermediate (of another issuer).
    Certificate& issuing = catalog.Certificates[catalog.ByID.at("issuing")];
    issuing.SHA256 = catalog.byID("kept-root")->SHA256;
    // With an empty snapshot and an empty ledger, kept-root would otherwise get
    // not_installer_added, since that check comes ahead of the rest.
    const auto actions = plan("cleanup", {}, test::ledgerOf(Scope::user, {}));
    const Action* a = byID(actions, "kept-root");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Reason, "active_or_retained_chain_dependency");
}

// A ledger entry whose role-and-digest key matches no catalog certificate gets its own preserve
// action with an empty ID, whatever state it records ("removed" included). Entries whose key
// matches a catalog certificate add nothing beyond that certificate's own action.
TEST_F(PlanTest, LedgerEntriesOutsideTheCatalogArePreservedNotRetired) {
    const Entry stranger{std::string(64, 'e'), Role::root, "/state/roots/vexa-managed-e.crt"};
    // The digest of a catalog root, recorded as an intermediate: no catalog certificate has that key.
    const Entry otherRole{catalog.byID("root")->SHA256, Role::intermediate, "/state/chain/vexa-managed-r.crt"};
    // Matches catalog certificates of any lifecycle: no extra action.
    const Entry activeRoot = at("root", "/state/roots/vexa-managed-root.crt");
    const Entry keptRoot = at("kept-root", "/state/roots/vexa-managed-kept.crt");
    const Ledger ledger =
        test::ledgerOf(Scope::user, {test::record(stranger, "removed"), test::record(otherRole, "added"),
                                     test::record(activeRoot, "added"), test::record(keptRoot, "added")});

    const auto actions = plan("cleanup", {}, ledger);

    // The retired certificates in catalog order, then the ledger-only entries.
    ASSERT_EQ(actions.size(), 5u);
    // The three retired certificates, in the order the fixture lists them.
    EXPECT_EQ(actions[0].ID, "old-root");
    EXPECT_EQ(actions[1].ID, "old-mid");
    EXPECT_EQ(actions[2].ID, "kept-root");
    // The ledger-only actions are keyed by role and digest, so the test does not depend on their
    // order.
    std::map<std::string, Action> outside;
    for (std::size_t i = 3; i < actions.size(); ++i)
        outside[entryKey(actions[i].Role.value(), actions[i].SHA256)] = actions[i];
    for (const Entry& e : {stranger, otherRole}) {
        SCOPED_TRACE(entryKey(e));
        ASSERT_TRUE(outside.contains(entryKey(e)));
        const Action& a = outside.at(entryKey(e));
        EXPECT_EQ(a.ID, "");
        EXPECT_EQ(a.Action.text(), "preserve");
        EXPECT_EQ(a.Reason, "managed_ca_absent_from_catalog_is_not_retirement");
        EXPECT_EQ(a.Location, e.Location);
    }
}

// plan returns the install part, then the cleanup part, then the ledger-only actions. install
// gives two (root, issuing). cleanup gives four: the three retired certificates plus the
// ledger-only stranger.
TEST_F(PlanTest, EachCommandGetsItsParts) {
    const Entry stranger{std::string(64, 'e'), Role::root, "/state/roots/vexa-managed-e.crt"};
    const Ledger ledger = test::ledgerOf(Scope::user, {test::record(stranger, "added")});

    const auto full = plan("plan", {}, ledger);
    std::vector<std::string> order;
    // The ledger-only action has an empty ID, so it appears as "/preserve".
    for (const Action& a : full) order.push_back(a.ID + "/" + std::string(a.Action.text()));
    EXPECT_EQ(order, (std::vector<std::string>{"root/add", "issuing/add", "old-root/preserve", "old-mid/preserve",
                                               "kept-root/preserve", "/preserve"}));

    EXPECT_EQ(plan("install", {}, ledger).size(), 2u);  // no ledger-only action for install
    EXPECT_EQ(plan("cleanup", {}, ledger).size(), 4u);
    for (const char* other : {"verify", "status", "Install", ""}) {
        SCOPED_TRACE(other);
        // Command text other than install, cleanup or plan, including a differently cased
        // "Install" and the empty string, yields success with no actions.
        auto actions = makePlan(catalog, Profile::standard, parseTerm<Command>(other), {}, ledger);
        ASSERT_TRUE(actions);
        EXPECT_TRUE(actions->empty());
    }
}

TEST_F(PlanTest, SelectionErrorsComeBackUnchanged) {
    auto badProfile = makePlan(catalog, Profile::unknown, Command::plan, {}, test::ledgerOf(Scope::user, {}));
    ASSERT_FALSE(badProfile);
    EXPECT_EQ(badProfile.error().text(), "PROFILE_INVALID");

    VerifiedCatalog later = catalog;
    // 400 × 24 × 3600 = 34,560,000 seconds after now.
    later.CheckedAt = now().addSeconds(400LL * 24 * 3600);  // after every certificate expired
    auto expired = makePlan(later, Profile::standard, Command::cleanup, {}, test::ledgerOf(Scope::user, {}));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().text(), "SELECTED_CHAIN_CA_NOT_CURRENT");
}

}  // namespace
}  // namespace vexa
