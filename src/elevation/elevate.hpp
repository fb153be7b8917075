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

#include "base/codes.hpp"
#include "base/command_line.hpp"
#include "base/error.hpp"
#include "record/shared_records.hpp"

namespace vexa {

inline constexpr std::string_view elevationUtility = "/usr/bin/sudo";
inline constexpr std::string_view transportReceiptName = "result.json";
inline constexpr std::int64_t transportReceiptBound = 1048576;

// The fallback reasons: why a run moved to the user scope (the receipt's
// "fallback_reason"). The first three come from a failed elevation and are
// the only failures of elevation that let an "auto" scope fall back; the
// gate gives the fourth, and run the last, when the scope was "auto" and no
// system backend exists.
inline constexpr std::string_view elevationUnavailable = "elevation_unavailable";
inline constexpr std::string_view elevationDenied = "elevation_denied_or_unavailable";
inline constexpr std::string_view interactiveElevationUnavailable = "interactive_elevation_unavailable";
inline constexpr std::string_view elevationDisabledByUser = "elevation_disabled_by_user";
inline constexpr std::string_view systemBackendUnavailable = "system_backend_unavailable";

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
