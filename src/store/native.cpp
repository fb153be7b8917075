#include "store/native.hpp"

#include <sys/stat.h>

#include "core/path.hpp"

namespace vexa {

Status nativeCommand(const std::string& utilityPath, const std::vector<std::string>& args,
                     std::chrono::seconds limit) {
    struct stat status {};
    if (::stat(utilityPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return fail(Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: " + utilityPath));
    }
    if (status.st_uid != 0 || (status.st_mode & 022) != 0) return fail("NATIVE_UTILITY_CUSTODY_INVALID");

    if (Status ran = runUtility(utilityPath, args, limit); !ran) {
        return fail(Error::wrap("NATIVE_UTILITY_FAILED: " + baseName(utilityPath), std::move(ran.error())));
    }
    return {};
}

}  // namespace vexa
