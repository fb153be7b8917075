/*
 * Checks decideElevation, which chooses whether a run carries on here, carries on as the user, or
 * finishes with the elevated child's outcome. FakeElevator provides the elevation step: it counts
 * its calls and returns a fixed Elevation of receipt, fallback reason and optional error. Each
 * test builds options from command and scope words, then checks the decision's kind, fallback
 * reason and carried outcome.
 */
#include "elevation/gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa {
namespace {

Options options(std::string_view command, std::string_view scope) {
    Options o;
    o.Command = Word<Command>::parse(command);
    o.Scope = Word<Scope>::parse(scope);
    o.Profile = Profile::standard;
    o.Catalog = "/srv/catalog.json";
    return o;
}

// Automatic scope counts as system here; any other scope is passed through as set.
Scope resolved(const Options& o) { return o.Scope == Scope::automatic ? Scope::system : o.Scope.value(); }

// A minimal child receipt: schema set, system scope, and the status given as a word.
Receipt childReceipt(std::string status) {
    Receipt r;
    r.Schema = std::string(receiptSchema);
    r.Store.Scope = Scope::system;
    r.Status = Word<ReceiptStatus>::parse(status);
    return r;
}

// An elevation step that records whether it was asked and answers as told.
struct FakeElevator {
    Elevation answer;
    int calls = 0;
    Elevator get() {
        // The lambda captures this, so the FakeElevator must outlive the Elevator; each test uses
        // both within one scope.
        return [this](const Options&) {
            ++calls;
            return answer;
        };
    }
};

// Only an unprivileged install or cleanup at system or automatic scope, not a dry run and not
// already an elevated child, calls the elevator and finishes. Every other row must carry on
// without a call.
TEST(ElevationGate, OnlyUnprivilegedMutationAtSystemScopeElevates) {
    struct Case {
        const char* name;
        Options opts;
        bool privileged;
        bool elevates;
    };
    auto dry = options("install", "auto");
    dry.DryRun = true;
    auto child = options("install", "system");
    child.Elevated = true;
    const Case cases[] = {
        {"install auto", options("install", "auto"), false, true},
        {"cleanup system", options("cleanup", "system"), false, true},
        {"install user", options("install", "user"), false, false},
        {"install as root", options("install", "auto"), true, false},
        {"cleanup as root", options("cleanup", "system"), true, false},
        {"dry run", dry, false, false},
        {"plan", options("plan", "system"), false, false},
        {"verify", options("verify", "auto"), false, false},
        {"status", options("status", "system"), false, false},
        // Given by hand or by a parent: no second elevation, no fallback.
        {"elevated child", child, false, false},
    };
    for (const Case& c : cases) {
        // A fresh elevator per row, so calls counts only that row.
        FakeElevator elevator{.answer = {childReceipt("completed"), {}, std::nullopt}};
        const GateDecision d = decideElevation(c.opts, resolved(c.opts), c.privileged, elevator.get());
        EXPECT_EQ(elevator.calls, c.elevates ? 1 : 0) << c.name;
        EXPECT_EQ(d.kind, c.elevates ? GateDecision::Kind::finish : GateDecision::Kind::carryOn) << c.name;
        EXPECT_EQ(d.fallbackReason, "") << c.name;
    }
}

// With no-elevate, explicit system scope finishes with SYSTEM_SCOPE_REQUIRES_ELEVATION and an
// empty receipt. Automatic scope carries on as the user with reason elevation_disabled_by_user.
// The elevator is called in neither case.
TEST(ElevationGate, NoElevateFailsAtSystemAndFallsBackAtAuto) {
    FakeElevator elevator{.answer = {childReceipt("completed"), {}, std::nullopt}};

    auto system = options("install", "system");
    system.NoElevate = true;
    const GateDecision refused = decideElevation(system, Scope::system, false, elevator.get());
    EXPECT_EQ(refused.kind, GateDecision::Kind::finish);
    EXPECT_TRUE(refused.outcome.receipt.Schema.empty());
    ASSERT_TRUE(refused.outcome.error);
    EXPECT_EQ(refused.outcome.error->text(), "SYSTEM_SCOPE_REQUIRES_ELEVATION");

    auto autoScope = options("cleanup", "auto");
    autoScope.NoElevate = true;
    const GateDecision fallback = decideElevation(autoScope, Scope::system, false, elevator.get());
    EXPECT_EQ(fallback.kind, GateDecision::Kind::carryOnAsUser);
    EXPECT_EQ(fallback.fallbackReason, "elevation_disabled_by_user");

    EXPECT_EQ(elevator.calls, 0);

    // Needless for root: no-elevate changes nothing.
    const GateDecision root = decideElevation(system, Scope::system, true, elevator.get());
    EXPECT_EQ(root.kind, GateDecision::Kind::carryOn);
}

TEST(ElevationGate, CompletedChildFinishesTheRunWithItsReceipt) {
    // A fallback reason is deliberately paired with a completed receipt, so the test can show it
    // is ignored when the child succeeded.
    FakeElevator elevator{.answer = {childReceipt("completed"), "elevation_unavailable", std::nullopt}};
    elevator.answer.receipt.Command = Command::install;
    const GateDecision d = decideElevation(options("install", "auto"), Scope::system, false, elevator.get());
    EXPECT_EQ(d.kind, GateDecision::Kind::finish);
    EXPECT_FALSE(d.outcome.error);
    EXPECT_EQ(d.outcome.receipt.Command, Command::install);
    EXPECT_EQ(d.outcome.receipt.Status.text(), "completed");
    // A reason that came with success is not used.
    EXPECT_EQ(d.fallbackReason, "");
}

// Only the three listed reasons fall back, and only from auto. The same reasons at system scope,
// an empty reason, or any other reason finish with the child's failed receipt and its error.
TEST(ElevationGate, FallsBackOnlyForItsThreeReasonsAndOnlyFromAuto) {
    struct Case {
        std::string reason;
        std::string scope;
        bool fallsBack;
    };
    const Case cases[] = {
        {"elevation_unavailable", "auto", true},
        {"elevation_denied_or_unavailable", "auto", true},
        {"interactive_elevation_unavailable", "auto", true},
        {"elevation_unavailable", "system", false},
        {"elevation_denied_or_unavailable", "system", false},
        {"interactive_elevation_unavailable", "system", false},
        {"", "auto", false},
        {"system_backend_unavailable", "auto", false},
        {"elevation_disabled_by_user", "auto", false},
    };
    for (const Case& c : cases) {
        // A failing elevation that still carries a receipt: dropped on fallback,
        // passed on otherwise.
        FakeElevator elevator{.answer = {childReceipt("failed"), c.reason, Error::code("SOME_FAILURE")}};
        const GateDecision d = decideElevation(options("install", c.scope), Scope::system, false, elevator.get());
        const std::string label = c.reason + " / " + c.scope;
        if (c.fallsBack) {
            EXPECT_EQ(d.kind, GateDecision::Kind::carryOnAsUser) << label;
            EXPECT_EQ(d.fallbackReason, c.reason) << label;
            // On fallback both the child's receipt and its error are dropped, so the user run
            // starts clean of them.
            EXPECT_TRUE(d.outcome.receipt.Schema.empty()) << label;
            EXPECT_FALSE(d.outcome.error) << label;
        } else {
            EXPECT_EQ(d.kind, GateDecision::Kind::finish) << label;
            EXPECT_EQ(d.fallbackReason, "") << label;
            EXPECT_EQ(d.outcome.receipt.Status.text(), "failed") << label;
            ASSERT_TRUE(d.outcome.error) << label;
            EXPECT_EQ(d.outcome.error->text(), "SOME_FAILURE") << label;
        }
    }
}

}  // namespace
}  // namespace vexa
