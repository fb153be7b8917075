// One run of the installer, from parsed options to a receipt.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/options.hpp"
#include "core/records.hpp"

namespace vexa::cli {

// What a run hands back to be finished and written: a receipt with an empty
// Schema stands for no receipt (the minimal one is then written).
struct RunOutcome {
    Receipt receipt;
    std::optional<Error> error;
};

RunOutcome run(const Options& options);

}  // namespace vexa::cli
