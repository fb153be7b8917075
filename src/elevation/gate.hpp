// The elevation gate: the one place between scope resolution and store
// creation where a run may be handed to an elevated child or moved to the
// user scope.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/codes.hpp"
#include "base/command_line.hpp"
#include "elevation/elevate.hpp"
#include "engine/outcome.hpp"

namespace vexa {

// What the gate tells the run to do.
struct GateDecision {
    enum class Kind {
        carryOn,          // go on unchanged at the resolved scope
        carryOnAsUser,    // go on at the user scope; fallbackReason says why
        finish,           // the run ends here with `outcome` (an elevated child did the work, or failed)
    };
    Kind kind = Kind::carryOn;
    std::string fallbackReason;
    // Only for finish: the receipt (empty Schema: none) and the error (none
    // when the elevated child completed the run).
    Outcome outcome;

    static GateDecision carryOn() { return {}; }
    static GateDecision carryOnAsUser(std::string reason) { return {Kind::carryOnAsUser, std::move(reason), {}}; }
    static GateDecision finish(Outcome outcome) { return {Kind::finish, {}, std::move(outcome)}; }
};

// Decides, for the parsed options and the resolved scope (system or user),
// whether this process does the run itself. Elevation is needed
// only for a non-dry-run "install" or "cleanup" at the system scope by a
// process that is not root; an elevated child never elevates again.
GateDecision elevationGate(const Options& options, Scope resolvedScope);

// The gate's rules with the process's privilege and the elevation step given.
using Elevator = std::function<Elevation(const Options&)>;
GateDecision decideElevation(const Options& options, Scope resolvedScope, bool privileged, const Elevator& elevator);

}  // namespace vexa
