/*
 * Decides whether a run goes on as it is, moves to the user scope, or ends with an elevated
 * child's outcome. elevationGate supplies the real privilege test and elevate, while
 * decideElevation takes both as arguments so its rules can run with any elevator.
 */
#include "elevation/gate.hpp"

#include <utility>

#include "base/identity.hpp"
#include "base/scope.hpp"
#include "state/custody.hpp"

namespace vexa {
namespace {

bool elevationNeeded(const Options& options, Scope resolvedScope, bool privileged) {
    const bool mutating = options.Command == Command::install || options.Command == Command::cleanup;
    // Plan, verify, status and dry runs never elevate, nor does a root process or a run resolved
    // to the user scope.
    return mutating && !options.DryRun && resolvedScope == Scope::system && !privileged;
}

// Only these reasons let an "auto" scope move to the user scope; every other
// failure of elevation ends the run.
bool allowsFallback(std::string_view reason) {
    return reason == elevationUnavailable || reason == elevationDenied || reason == interactiveElevationUnavailable;
}

}  // namespace

GateDecision decideElevation(const Options& options, Scope resolvedScope, bool privileged, const Elevator& elevator) {
    if (!elevationNeeded(options, resolvedScope, privileged)) return GateDecision::carryOn();
    // An elevated child goes on with whatever rights it has.
    if (options.Elevated) return GateDecision::carryOn();
    if (options.NoElevate) {
        // options.Scope is the scope asked for: only an explicit system request fails here, while
        // "auto" resolved to system moves to the user scope.
        if (options.Scope == Scope::system) {
            return GateDecision::finish({Receipt{}, Error::code(std::string(systemScopeRequiresElevation))});
        }
        return GateDecision::carryOnAsUser(std::string(elevationDisabledByUser));
    }

    Elevation elevation = elevator(options);
    if (!elevation.error) return GateDecision::finish({std::move(elevation.receipt), std::nullopt});
    // An explicit system request still ends the run, carrying the child's receipt, if any, with
    // the error.
    if (allowsFallback(elevation.fallbackReason) && options.Scope != Scope::system) {
        return GateDecision::carryOnAsUser(std::move(elevation.fallbackReason));
    }
    return GateDecision::finish({std::move(elevation.receipt), std::move(elevation.error)});
}

GateDecision elevationGate(const Options& options, Scope resolvedScope) {
    return decideElevation(options, resolvedScope, isPrivileged(), elevate);
}

}  // namespace vexa
