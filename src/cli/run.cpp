#include "cli/run.hpp"

namespace vexa::cli {

// Placeholder until the stages exist; the orchestrating run replaces it.
RunOutcome run(const Options&) { return {Receipt{}, Error::code("RUN_NOT_AVAILABLE")}; }

}  // namespace vexa::cli
