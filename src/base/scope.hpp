// The scope vocabulary: the option's three values and the one rule that
// every layer applies, that only the exact text "system" selects the system
// rules.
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

inline bool isSystemScope(std::string_view scope) noexcept { return scope == scopeSystem; }

}  // namespace vexa
