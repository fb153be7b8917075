#include "store/native.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/codes.hpp"
#include "base/path.hpp"
#include "fs/fs.hpp"
#include "state/custody.hpp"

namespace vexa {
namespace {

// The file that `path` reaches (links followed), opened once: it must be a
// regular file owned by root that group and others cannot write. Its
// descriptor is what then runs, so what runs is what was proven. A custody
// failure carries `custodyDetail` after the code when one is given.
Result<fs::Executable> provenUtility(const std::string& path, std::string_view custodyDetail = {}) {
    auto utility = fs::openExecutable(path);
    if (!utility || !S_ISREG(utility->status.st_mode)) {
        return fail(Error::unavailable(std::string(nativeUtilityUnavailable) + ": " + path));
    }
    if (utility->status.st_uid != 0 || (utility->status.st_mode & 022) != 0) {
        std::string code{nativeUtilityCustodyInvalid};
        if (!custodyDetail.empty()) code += ": " + std::string{custodyDetail};
        return fail(code);
    }
    return std::move(*utility);
}

Status runProven(const fs::Executable& utility, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                 std::string_view input = {}) {
    if (Status ran = runUtility(utility, args, limit, input); !ran) {
        return fail(std::string(nativeUtilityFailed) + ": " + baseName(utility.path), ran.error());
    }
    return {};
}

// The names the distribution's run of its hooks (run-parts) accepts.
bool hookName(std::string_view name) noexcept {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

Status nativeCommand(const std::string& utilityPath, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
    auto utility = provenUtility(utilityPath);
    if (!utility) return fail(utility.error());
    return runProven(*utility, args, limit);
}

Status runHooks(const std::string& hooksDir, std::string_view input, std::chrono::milliseconds limit) {
    auto walked = fs::walk(hooksDir);
    if (!walked) return fail(walked.error());
    if (walked->error == ENOENT) return {};
    const std::string dirInvalid = std::string{nativeUtilityCustodyInvalid} + ": " + hooksDir;
    if (Status custody = checkAnchorLevels(*walked); !custody) return fail(dirInvalid);
    auto dir = fs::finish(*walked);
    if (!dir) return fail(dir.error());
    auto entries = dir->list();
    if (!entries) return fail(entries.error());

    for (const fs::DirEntry& entry : *entries) {
        if (entry.directory || !hookName(entry.name)) continue;
        const std::string path = dir->child(entry.name);
        // What nobody may execute is no hook; a link to a directory neither.
        const std::optional<struct stat> reached = fs::statFollowing(path);
        if (reached && (S_ISDIR(reached->st_mode) || (S_ISREG(reached->st_mode) && (reached->st_mode & 0111) == 0))) {
            continue;
        }
        auto hook = provenUtility(path, path);
        if (!hook) return fail(hook.error());
        if (Status ran = runProven(*hook, {}, limit, input); !ran) return ran;
    }
    return {};
}

}  // namespace vexa
