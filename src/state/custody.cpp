#include "state/custody.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "core/scope.hpp"

namespace vexa {
namespace {

constexpr mode_t groupOrOtherWrite = 022;
constexpr mode_t groupOrOtherAny = 077;


// Creates `path` and every missing directory above it with `mode` (the umask
// applies). Existing directories are left exactly as they are; an existing
// non-directory in the way is "not a directory", as mkdir -p would report it.
Status makeDirectories(const std::string& path, mode_t mode) {
    std::vector<std::string> missing;
    for (std::string current = path;;) {
        struct stat status {};
        if (::stat(current.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) return failSystem("mkdir", current, ENOTDIR);
            break;
        }
        missing.push_back(current);
        std::string parent = parentDir(current);
        if (parent == current) break;
        current = std::move(parent);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (::mkdir(level->c_str(), mode) != 0 && errno != EEXIST) return failSystem("mkdir", *level, errno);
    }
    return {};
}

// One directory above a state directory: root's or the operator's, and open
// to writing by others only as a root-owned sticky directory (like /tmp).
Status checkStateAncestor(const std::string& dir) {
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return fail("STATE_ANCESTOR_INVALID");
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) return fail("STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
    const bool writableByOthers = (status.st_mode & groupOrOtherWrite) != 0;
    const bool rootSticky = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (writableByOthers && !rootSticky) return fail("STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
    return {};
}

}  // namespace

bool isPrivileged() noexcept { return ::geteuid() == 0; }

Status checkRootOwner(const struct stat& status) {
    if (status.st_uid != 0) return fail("NATIVE_PATH_NOT_ROOT_OWNED");
    return {};
}

Status ensureStateDirectory(std::string_view rawPath, std::string_view scope, bool create) {
    // The walk below proves every level up to "/"; a relative path has no such end.
    if (!isAbsolute(rawPath)) return fail("STATE_ANCESTOR_INVALID");
    const std::string path = cleanPath(rawPath);
    const bool system = isSystemScope(scope);

    if (create) {
        if (Status made = makeDirectories(path, system ? 0755 : 0700); !made) return made;
    }

    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failSystem("lstat", path, errno);
    const mode_t mask = system ? groupOrOtherWrite : groupOrOtherAny;
    if (!S_ISDIR(status.st_mode) || (status.st_mode & mask) != 0) return fail("STATE_DIRECTORY_CUSTODY_INVALID");
    const uid_t expectedOwner = system ? 0 : ::geteuid();
    if (status.st_uid != expectedOwner) return fail("STATE_DIRECTORY_OWNER_INVALID");

    for (std::string dir = parentDir(path); dir != "/"; dir = parentDir(dir)) {
        if (Status ok = checkStateAncestor(dir); !ok) return ok;
    }
    return {};
}

Status safeAnchorDirectory(std::string_view rawPath) {
    if (!isAbsolute(rawPath)) return fail("LINUX_ANCHOR_DIRECTORY_INVALID");
    for (std::string dir = cleanPath(rawPath); dir != "/"; dir = parentDir(dir)) {
        struct stat status {};
        if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            (status.st_mode & groupOrOtherWrite) != 0) {
            return fail("LINUX_ANCHOR_DIRECTORY_INVALID");
        }
        if (Status owned = checkRootOwner(status); !owned) return owned;
    }
    return {};
}

}  // namespace vexa
