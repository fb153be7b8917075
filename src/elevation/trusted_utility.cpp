/*
 * Vets the elevation utility through a single open, judging its descriptor's status so that the
 * returned descriptor is the file that was checked.
 */
#include "elevation/trusted_utility.hpp"

#include <sys/stat.h>

#include "base/codes.hpp"
#include "state/custody.hpp"

namespace vexa {

Result<fs::Executable> trustedUtility(const std::string& path) {
    auto utility = fs::openExecutable(path);
    if (!utility || !S_ISREG(utility->status.st_mode)) {
        return fail(Error::unavailable(std::string(nativeUtilityUnavailable) + ": " + path));
    }
    // 022 holds the group and other write bits; either one rejects the file.
    if ((utility->status.st_mode & 022) != 0) return fail(nativeUtilityWritableByOthers);
    if (Status owned = checkRootOwner(utility->status); !owned) return fail(owned.error());
    return std::move(*utility);
}

}  // namespace vexa
