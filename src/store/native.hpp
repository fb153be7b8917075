// Running a distribution trust utility after proving its custody.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "process/process.hpp"

namespace vexa {

// Runs the utility at `utilityPath` (absolute) with `args` as runUtility does,
// once the file that the path reaches (links followed) is a regular file owned
// by root and not writable by group or others. Only that file is examined.
//
// Errors: "NATIVE_UTILITY_UNAVAILABLE: <path>" (an unavailable error) when the
// path reaches nothing or no regular file; "NATIVE_UTILITY_CUSTODY_INVALID";
// "NATIVE_UTILITY_FAILED: <base name>: <cause>" with the cause kept, when the
// utility could not start, did not exit with status 0 or ran out of time.
Status nativeCommand(const std::string& utilityPath, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = utilityTimeLimit);

}  // namespace vexa
