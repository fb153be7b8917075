#include "elevation/trusted_utility.hpp"

#include <sys/stat.h>

#include "state/custody.hpp"

namespace vexa {

Status trustedUtility(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return fail(Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: " + path));
    }
    if ((status.st_mode & 022) != 0) return fail("NATIVE_UTILITY_WRITABLE_BY_OTHERS");
    return checkRootOwner(status);
}

}  // namespace vexa
