// The command vocabulary: the first argument of the installer's command
// line, which says what a run does.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vexa {

inline constexpr std::string_view commandVerify = "verify";
inline constexpr std::string_view commandStatus = "status";
inline constexpr std::string_view commandPlan = "plan";
inline constexpr std::string_view commandInstall = "install";
inline constexpr std::string_view commandCleanup = "cleanup";

enum class Command : std::uint8_t { unknown, verify, status, plan, install, cleanup };
constexpr std::array<Term<Command>, 5> terms(Command) {
    return {{{Command::verify, commandVerify},
             {Command::status, commandStatus},
             {Command::plan, commandPlan},
             {Command::install, commandInstall},
             {Command::cleanup, commandCleanup}}};
}

}  // namespace vexa
