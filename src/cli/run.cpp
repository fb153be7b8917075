/*
 * Stops at the first failing stage: the catalog is verified at one clock reading, the profile must
 * select something, the elevation gate may end the run or move it to the user scope, and the final
 * store goes to execute.
 */
#include "cli/run.hpp"

#include <memory>
#include <string>
#include <utility>

#include "base/scope.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "catalog/selection.hpp"
#include "elevation/gate.hpp"
#include "engine/execute.hpp"
#include "store/linux_store.hpp"

namespace vexa::cli {
namespace {

// A default Receipt has an empty Schema, which finishRun treats as no receipt and replaces with
// the minimal failed one.
RunOutcome noReceipt(Error error) { return {Receipt{}, std::move(error)}; }

}  // namespace

RunOutcome run(const Options& options) {
    const Time checkedAt = now();
    auto catalog = loadCatalog(options.Catalog, options.Pin, options.Signature, options.PublicKey, checkedAt);
    if (!catalog) return noReceipt(catalog.error());
    // Only the verdict counts here; planning selects again.
    if (auto selection = selected(*catalog, options.Profile.value()); !selection) return noReceipt(selection.error());

    Scope scope = options.Scope == Scope::automatic ? Scope::system : options.Scope.value();
    std::string fallbackReason;

    // The elevation gate: before any store exists, after the catalog and the
    // profile were accepted by this process.
    GateDecision gate = elevationGate(options, scope);
    switch (gate.kind) {
        case GateDecision::Kind::finish: return std::move(gate.outcome);
        case GateDecision::Kind::carryOnAsUser:
            scope = Scope::user;
            fallbackReason = std::move(gate.fallbackReason);
            break;
        case GateDecision::Kind::carryOn: break;
    }

    auto store = newPlatformStore(scope);
    // Only an auto scope whose system store is unavailable retries as user; an explicit system
    // scope or any other error ends the run.
    if (!store && options.Scope == Scope::automatic && store.error().isUnavailable()) {
        store = newPlatformStore(Scope::user);
        fallbackReason = systemBackendUnavailable;
    }
    if (!store) return noReceipt(store.error());

    RunOutcome outcome = execute(*catalog, options.Profile.value(), options.Command.value(), options.DryRun, **store);
    // Set after execution, so the receipt carries the gate's or the retry's reason, or an empty
    // one when neither applied.
    outcome.receipt.FallbackReason = fallbackReason;
    return outcome;
}

}  // namespace vexa::cli
