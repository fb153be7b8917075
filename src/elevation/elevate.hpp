// Elevation through sudo: this program runs itself again as root (the
// elevated child), which does the whole operation and writes its receipt
// into a new file in the operator's elevation directory; this process reads
// that receipt back, checks it and makes it its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "record/shared_records.hpp"

namespace vexa {

inline constexpr std::string_view elevationUtility = "/usr/bin/sudo";
inline constexpr std::string_view transportReceiptName = "result.json";
inline constexpr std::int64_t transportReceiptBound = 1048576;

// Codes of elevation.
inline constexpr std::string_view noInteractiveTerminal = "NO_INTERACTIVE_TERMINAL";
inline constexpr std::string_view elevatedResultMissing = "ELEVATED_RESULT_MISSING_NO_REPLAY";
inline constexpr std::string_view elevatedResultInvalid = "ELEVATED_RESULT_INVALID";
inline constexpr std::string_view elevatedOperationFailed = "ELEVATED_OPERATION_FAILED_NO_FALLBACK";

// The reasons with which an "auto" scope may fall back to the user scope.
inline constexpr std::string_view elevationUnavailable = "elevation_unavailable";
inline constexpr std::string_view elevationDenied = "elevation_denied_or_unavailable";
inline constexpr std::string_view interactiveElevationUnavailable = "interactive_elevation_unavailable";

// What an elevation attempt gives back.
struct Elevation {
    Receipt receipt;             // the child's receipt; an empty Schema means none
    std::string fallbackReason;  // set only where the failure allows a fallback
    std::optional<Error> error;  // none only when the child completed the run
};

// The arguments given to sudo to start the child: "-n" (never ask), "--",
// the executable and the child's command line (childArguments, built from
// the table of options).
std::vector<std::string> elevatedRunArguments(std::string_view executable, const Options& options,
                                              std::string_view transportPath);

// Vets sudo, requires a terminal-like standard input, creates the elevation
// directory, lets sudo confirm the operator's credentials ("-v", which may
// ask on the terminal), runs the child through sudo and reads its receipt
// back. The directory is removed when the credential check fails or the
// child completed; in every other case after the credential check it is
// kept, with whatever the child left there, for the operator to inspect.
Elevation elevate(const Options& options);

}  // namespace vexa
