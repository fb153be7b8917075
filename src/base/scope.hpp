// The scope vocabulary: the option's three values. The text becomes a Scope
// where it is read (the option, the ledger) and text again only where it is
// written; every layer below the command line gets the value, and only
// Scope::system selects the system rules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vexa {

inline constexpr std::string_view scopeAuto = "auto";
inline constexpr std::string_view scopeSystem = "system";
inline constexpr std::string_view scopeUser = "user";

// "auto" is an option value only: it resolves to system or user before any
// store or ledger sees it.
enum class Scope : std::uint8_t { unknown, automatic, system, user };
constexpr std::array<Term<Scope>, 3> terms(Scope) {
    return {{{Scope::automatic, scopeAuto}, {Scope::system, scopeSystem}, {Scope::user, scopeUser}}};
}

}  // namespace vexa
