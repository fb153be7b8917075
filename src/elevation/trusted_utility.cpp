#include "elevation/trusted_utility.hpp"

#include <sys/stat.h>

#include "state/custody.hpp"

namespace vexa {

Result<fs::Executable> trustedUtility(const std::string& path) {
    auto utility = fs::openExecutable(path);
    if (!utility || !S_ISREG(utility->status.st_mode)) {
        return fail(Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: " + path));
    }
    if ((utility->status.st_mode & 022) != 0) return fail("NATIVE_UTILITY_WRITABLE_BY_OTHERS");
    if (Status owned = checkRootOwner(utility->status); !owned) return fail(std::move(owned.error()));
    return std::move(*utility);
}

}  // namespace vexa
