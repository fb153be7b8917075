// The command-line parser: one command followed by options, parsed into
// Options (base/command_line.hpp).
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/command_line.hpp"
#include "base/error.hpp"

namespace vexa::cli {

// The error text when no argument was given at all.
inline constexpr std::string_view usageLine =
    "usage: vexa-certificate-installer verify|plan|install|cleanup|status [--catalog FILE] "
    "[--catalog-sha256 SHA256] [--profile standard|pqc] [--scope auto|system|user] [--dry-run] "
    "[--receipt NEWFILE]";

// The options as far as parsing got, and the failure that stopped it. The
// record is filled even on failure: the receipt takes its command, profile
// and dry-run flag from it, and its receipt paths are still written.
struct Parsed {
    Options options;
    std::optional<Error> error;
};

// Parses the arguments that follow the program name. Option errors and the
// usage listing (for -h/-help and after each option error) go to `diagnostics`.
Parsed parseOptions(std::span<const std::string> args, std::ostream& diagnostics);

}  // namespace vexa::cli
