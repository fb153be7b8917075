// The profile vocabulary: the trust profiles a catalog certificate may list
// and a run may select with its --profile option.
#pragma once

#include <array>
#include <cstdint>

#include "base/vocabulary.hpp"

namespace vexa {

enum class Profile : std::uint8_t { unknown, standard, pqc };
constexpr std::array<Term<Profile>, 2> terms(Profile) {
    return {{{Profile::standard, "standard"}, {Profile::pqc, "pqc"}}};
}

}  // namespace vexa
