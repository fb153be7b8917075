#include "state/custody.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/codes.hpp"
#include "base/path.hpp"
#include "base/scope.hpp"

namespace vexa {
namespace {

constexpr mode_t groupOrOtherWrite = 022;
constexpr mode_t groupOrOtherAny = 077;

// One directory above a state directory: root's or the operator's, and open
// to writing by others only as a root-owned sticky directory (like /tmp).
Status checkStateAncestor(const fs::Level& level) {
    auto status = fs::statusOf(level);
    if (!status || !S_ISDIR(status->st_mode)) return fail(stateAncestorInvalid);
    if (status->st_uid != 0 && status->st_uid != ::geteuid()) return fail(stateAncestorWritableOrForeign);
    const bool writableByOthers = (status->st_mode & groupOrOtherWrite) != 0;
    const bool rootSticky = status->st_uid == 0 && (status->st_mode & S_ISVTX) != 0;
    if (writableByOthers && !rootSticky) return fail(stateAncestorWritableOrForeign);
    return {};
}

// The state directory's own rules: a directory, not a link, with none of
// the scope's mask bits (022 at system scope, 077 otherwise), owned by root
// at system scope and by the operator otherwise, judged in that order.
Status checkStateItself(const struct stat& status, bool system) {
    const mode_t mask = system ? groupOrOtherWrite : groupOrOtherAny;
    if (!S_ISDIR(status.st_mode) || (status.st_mode & mask) != 0) return fail(stateDirectoryCustodyInvalid);
    const uid_t expectedOwner = system ? 0 : ::geteuid();
    if (status.st_uid != expectedOwner) return fail(stateDirectoryOwnerInvalid);
    return {};
}

// Why a walk stopped short of `path`, in the terms of the rules: a level
// that could not be opened means the directory cannot be looked at (the
// system's error); any other non-directory above it makes the path "not a
// directory", as looking at the path would report. A symbolic link above
// it is an invalid ancestor; but the directory is judged before its
// ancestors, so when the path behind that link is there, a fault of its own
// is what is reported. That look through the link only picks the code: the
// path is refused either way.
Error stoppedShort(const fs::Walk& walked, const std::string& path, bool system) {
    if (walked.error != 0) return Error::system("lstat", walked.path, walked.error);
    auto status = fs::statusOf(walked.levels.back());
    if (!status) return Error::code(std::string(stateAncestorInvalid));
    if (!S_ISLNK(status->st_mode)) return Error::system("lstat", walked.path, ENOTDIR);
    struct stat behind {};
    if (::lstat(path.c_str(), &behind) == 0) {
        if (Status itself = checkStateItself(behind, system); !itself) return itself.error();
    }
    return Error::code(std::string(stateAncestorInvalid));
}

// The number of components of a clean absolute path ("/" has none).
std::size_t depthOf(std::string_view path) {
    return static_cast<std::size_t>(std::ranges::count(path, '/')) - (path == "/" ? 1 : 0);
}

}  // namespace

Status checkRootOwner(const struct stat& status) {
    if (status.st_uid != 0) return fail(nativePathNotRootOwned);
    return {};
}

Result<fs::Dir> ensureStateDirectory(std::string_view path, Scope scope, bool create) {
    return ensureStateDirectoryWithin(path, path, scope, create);
}

Result<fs::Dir> ensureStateDirectoryWithin(std::string_view rawStateDir, std::string_view rawPath, Scope scope,
                                           bool create) {
    // The walk below proves every level up to "/"; a relative path has no such end.
    if (!isAbsolute(rawPath)) return fail(stateAncestorInvalid);
    const bool system = scope == Scope::system;
    const std::string path = cleanPath(rawPath);
    std::string stateDir = cleanPath(rawStateDir);
    // A path outside the state directory is judged as a state directory of its own.
    if (!isAbsolute(stateDir) || !(path == stateDir || path.starts_with(stateDir + "/"))) stateDir = path;

    auto walked = fs::walk(path, create ? std::optional<mode_t>(system ? 0755 : 0700) : std::nullopt);
    if (!walked) return fail(walked.error());
    const std::vector<fs::Level>& levels = walked->levels;
    const std::size_t state = depthOf(stateDir);

    // The state directory first: itself, then its ancestors from the nearest
    // up ("/" itself is never examined). A walk that reached it holds it as
    // whatever is there, a link or a non-directory included.
    if (levels.size() <= state) return fail(stoppedShort(*walked, stateDir, system));
    auto status = fs::statusOf(levels[state]);
    if (!status) return fail(status.error());
    if (Status itself = checkStateItself(*status, system); !itself) return fail(itself.error());
    for (std::size_t i = state; i-- > 1;) {
        if (Status ok = checkStateAncestor(levels[i]); !ok) return fail(ok.error());
    }
    if (path == stateDir) return fs::finish(*walked);

    // Then a directory inside it, by the same rules: itself, then the levels
    // between it and the state directory.
    if (!walked->complete()) return fail(stoppedShort(*walked, path, system));
    status = fs::statusOf(levels.back());
    if (!status) return fail(status.error());
    if (Status itself = checkStateItself(*status, system); !itself) return fail(itself.error());
    for (std::size_t i = levels.size() - 1; i-- > state + 1;) {
        if (Status ok = checkStateAncestor(levels[i]); !ok) return fail(ok.error());
    }
    return fs::finish(*walked);
}

Status checkStateDirectoryBeforeCreation(std::string_view rawPath, Scope scope) {
    auto existing = ensureStateDirectory(rawPath, scope, false);
    if (existing) return {};
    if (!existing.error().notFound()) return fail(existing.error());
    // The walk stopped where a level is missing; every level it passed is a
    // directory above the path, judged nearest first as after creation.
    auto walked = fs::walk(rawPath);
    if (!walked) return fail(walked.error());
    for (std::size_t i = walked->levels.size(); i-- > 1;) {
        if (Status ok = checkStateAncestor(walked->levels[i]); !ok) return ok;
    }
    return {};
}

Status checkAnchorLevels(const fs::Walk& walked) {
    if (!walked.complete()) return fail(anchorDirectoryInvalid);
    // The directory itself first, then each ancestor; "/" is never examined.
    for (std::size_t i = walked.levels.size(); i-- > 1;) {
        auto status = fs::statusOf(walked.levels[i]);
        if (!status || !S_ISDIR(status->st_mode) || (status->st_mode & groupOrOtherWrite) != 0) {
            return fail(anchorDirectoryInvalid);
        }
        if (Status owned = checkRootOwner(*status); !owned) return owned;
    }
    return {};
}

namespace {

// The anchor proof of a walk that is there to be judged.
Result<fs::Dir> provenAnchor(Result<fs::Walk>& walked) {
    if (!walked) return fail(anchorDirectoryInvalid);
    if (Status proven = checkAnchorLevels(*walked); !proven) return fail(proven.error());
    return fs::finish(*walked);
}

}  // namespace

Result<fs::Dir> safeAnchorDirectory(std::string_view rawPath) {
    if (!isAbsolute(rawPath)) return fail(anchorDirectoryInvalid);
    auto walked = fs::walk(rawPath);
    return provenAnchor(walked);
}

Result<std::optional<fs::Dir>> existingAnchorDirectory(std::string_view rawPath) {
    if (!isAbsolute(rawPath)) return fail(anchorDirectoryInvalid);
    auto walked = fs::walk(rawPath);
    if (walked && walked->error == ENOENT) return std::nullopt;
    auto proven = provenAnchor(walked);
    if (!proven) return fail(proven.error());
    return std::optional<fs::Dir>(std::move(*proven));
}

Result<fs::Dir> metricsDirectory(std::string_view rawPath) {
    const std::string invalid = std::string(metricsDirectoryInvalid) + ": " + std::string(rawPath);
    if (!isAbsolute(rawPath)) return fail(invalid);
    auto walked = fs::walk(rawPath);
    if (!walked) return fail(invalid, walked.error());
    if (walked->error != 0) return fail(invalid, Error::system("lstat", walked->path, walked->error));
    if (!walked->complete()) return fail(invalid);
    const std::vector<fs::Level>& levels = walked->levels;
    // The directory itself, then each level above it; "/" is never examined.
    for (std::size_t i = levels.size(); i-- > 1;) {
        auto status = fs::statusOf(levels[i]);
        if (!status) return fail(invalid, status.error());
        if (!S_ISDIR(status->st_mode)) return fail(invalid);
        const bool writableByOthers = (status->st_mode & groupOrOtherWrite) != 0;
        const bool self = i == levels.size() - 1;
        if (self && status->st_uid != 0 && status->st_uid != ::geteuid()) return fail(invalid);
        const bool rootSticky = !self && status->st_uid == 0 && (status->st_mode & S_ISVTX) != 0;
        if (writableByOthers && !rootSticky) return fail(invalid);
    }
    return fs::finish(*walked);
}

}  // namespace vexa
