// Shared pieces of vexa-certificate-catalog: exit codes, the tool's error
// messages and the explanation of each catalog rule.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa::tool {

inline constexpr std::string_view programName = "vexa-certificate-catalog";

// Exit statuses. `check` uses all three of the first; 64 is EX_USAGE.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitWarnings = 2;
inline constexpr int exitUsage = 64;

// A usage error: printed with a pointer to --help, exit status 64.
struct UsageError {
    std::string message;
};

// One line for people: what the rule behind a catalog code asks for.
// Empty for codes without an explanation (system errors, decoder errors).
std::string_view explainRule(std::string_view errorText);

// "CODE: explanation" when the error starts with a catalog code that has an
// explanation, else the error's own text.
std::string describe(const Error& error);

}  // namespace vexa::tool
