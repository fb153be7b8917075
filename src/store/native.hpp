// Running a distribution trust utility, and the hooks that it runs, after
// proving their custody.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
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

// Runs every hook of the directory `hooksDir` (absolute) once, in file-name
// order, with `input` on its standard input and no argument, each as
// nativeCommand runs a utility (the same proof, environment and time limit).
// A hook is an entry whose name is made only of ASCII letters, digits, "_"
// and "-" and that reaches a file someone may execute; other entries
// (backups such as "name.dpkg-old", notes, sub-directories) are passed over,
// as the distribution's own run of the hooks passes them over. The
// directory and every directory above it must be root-owned directories
// that group and others cannot write; a missing directory holds no hooks.
//
// Errors, at the first failure (later hooks do not run):
// "NATIVE_UTILITY_CUSTODY_INVALID: <directory>" for the directory;
// "NATIVE_UTILITY_UNAVAILABLE: <hook path>", "NATIVE_UTILITY_CUSTODY_INVALID:
// <hook path>" and "NATIVE_UTILITY_FAILED: <hook name>: <cause>" for a hook,
// as nativeCommand's, with the hook's path where several could be meant.
Status runHooks(const std::string& hooksDir, std::string_view input,
                std::chrono::milliseconds limit = utilityTimeLimit);

}  // namespace vexa
