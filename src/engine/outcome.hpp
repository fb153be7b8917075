// What a run hands back to be finished and written: the receipt and the
// run's error. A receipt with an empty Schema stands for no receipt (the
// minimal one is then written).
#pragma once

#include <optional>

#include "base/error.hpp"
#include "record/shared_records.hpp"

namespace vexa {

struct Outcome {
    Receipt receipt;
    std::optional<Error> error;
};

}  // namespace vexa
