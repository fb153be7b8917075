// Vetting the utility that elevation runs ("/usr/bin/sudo").
#pragma once

#include <string>

#include "base/error.hpp"
#include "fs/fs.hpp"

namespace vexa {

// The file that `path` reaches (links followed) must be a regular file that
// group and others cannot write, owned by root. Errors, in this order:
// "NATIVE_UTILITY_UNAVAILABLE: <path>" (an unavailable error),
// "NATIVE_UTILITY_WRITABLE_BY_OTHERS", "NATIVE_PATH_NOT_ROOT_OWNED".
// The file is opened once and judged by its descriptor, which is returned
// so that what runs is what was vetted.
Result<fs::Executable> trustedUtility(const std::string& path);

}  // namespace vexa
