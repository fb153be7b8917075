/*
 * Creates the tool's outputs so that they appear only whole, and only under a name nothing held
 * before. Single files go through a directory handle's exclusive create. Directories are built in
 * a hidden mkdtemp staging directory beside the target and then renamed into place with
 * RENAME_NOREPLACE. Both paths first check that the parent is a directory and that lstat finds
 * nothing at the name, not even a dangling symlink. Afterwards they flush the parent directory so
 * that the new entry is recorded. A staging directory is meant to be filled, then passed to
 * publishDirectory, or to removeTree on failure.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <filesystem>

#include "base/path.hpp"
#include "fs/fs.hpp"

namespace vexa::tool {

namespace {

Status syncDirectoryOf(const std::string& path) {
    auto dir = fs::Dir::open(parentDir(path));
    if (!dir) return fail(dir.error());
    return dir->sync();
}

Status parentIsDirectory(const std::string& path) {
    const std::string dir = parentDir(path);
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) return failSystem("stat", dir, errno);
    if (!S_ISDIR(status.st_mode)) return failSystem("stat", dir, ENOTDIR);
    return {};
}

}  // namespace

Status writeNewFile(const std::string& path, ByteView data, mode_t mode) {
    if (auto parent = parentIsDirectory(path); !parent) return parent;
    // Refuse early, before any work, when the name is taken; the exclusive
    // creation below is what makes this safe against a race.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return failSystem("create", path, EEXIST);

    auto dir = fs::Dir::open(parentDir(path));
    if (!dir) return fail(dir.error());
    if (Status created = dir->create(baseName(path), data, mode, std::nullopt, path, fs::ModeRule::exact); !created) {
        return created;
    }
    return dir->sync();
}

Result<std::string> makeStagingDirectory(const std::string& target) {
    if (auto parent = parentIsDirectory(target); !parent) return fail(parent.error());
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) return failSystem("create", target, EEXIST);
    // The staging name is hidden and unique. For a target named out it is .out.tmp- followed by
    // six characters that mkdtemp fills in, and mkdtemp creates the directory with mode 0700.
    std::string staging = joinPath(parentDir(target), "." + baseName(target) + ".tmp-XXXXXX");
    if (::mkdtemp(staging.data()) == nullptr) return failSystem("mkdir", staging, errno);
    return staging;
}

Status publishDirectory(const std::string& staging, const std::string& target, mode_t mode) {
    // The mode is set before the rename, so the target never shows up under its name with the
    // staging directory's private mode.
    if (::chmod(staging.c_str(), mode) != 0) return failSystem("chmod", staging, errno);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return failSystem("create", target, errno);
    }
    return syncDirectoryOf(target);
}

void removeTree(const std::string& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace vexa::tool
