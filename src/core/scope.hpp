// The scope vocabulary: the option's three values and the one rule that
// every layer applies, that only the exact text "system" selects the system
// rules.
#pragma once

#include <string_view>

namespace vexa {

inline constexpr std::string_view scopeAuto = "auto";
inline constexpr std::string_view scopeSystem = "system";
inline constexpr std::string_view scopeUser = "user";

inline bool isSystemScope(std::string_view scope) noexcept { return scope == scopeSystem; }

}  // namespace vexa
