#include "store/native.hpp"

#include <sys/stat.h>

#include "core/path.hpp"
#include "fs/fs.hpp"

namespace vexa {

Status nativeCommand(const std::string& utilityPath, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
    // The file is opened once; its status and the run both come from that
    // descriptor.
    auto utility = fs::openExecutable(utilityPath);
    if (!utility || !S_ISREG(utility->status.st_mode)) {
        return fail(Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: " + utilityPath));
    }
    if (utility->status.st_uid != 0 || (utility->status.st_mode & 022) != 0) {
        return fail("NATIVE_UTILITY_CUSTODY_INVALID");
    }

    if (Status ran = runUtility(*utility, args, limit); !ran) {
        return fail(Error::wrap("NATIVE_UTILITY_FAILED: " + baseName(utilityPath), std::move(ran.error())));
    }
    return {};
}

}  // namespace vexa
