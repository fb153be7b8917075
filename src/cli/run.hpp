// One run of the installer, from parsed options to a receipt.
#pragma once

#include "base/command_line.hpp"
#include "engine/outcome.hpp"

namespace vexa::cli {

// What a run hands back to be finished and written: a receipt with an empty
// Schema stands for no receipt (the minimal one is then written).
using RunOutcome = Outcome;

// Orders the stages of a run: the catalog (verified against one reading of
// the clock), the profile, the scope ("auto" becomes "system"), the
// elevation gate, the store for the scope (the user store instead when the
// system backend is unavailable and the scope was "auto"), and execution.
// Errors pass through unchanged; the receipt carries any fallback reason.
RunOutcome run(const Options& options);

}  // namespace vexa::cli
