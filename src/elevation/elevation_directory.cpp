#include "elevation/elevation_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/path.hpp"
#include "core/random.hpp"
#include "core/unique_fd.hpp"

namespace vexa {
namespace {

// How many names are tried before creation gives up on EEXIST.
constexpr int nameAttempts = 10000;

// Deeper levels than this are left in place rather than risk the stack.
constexpr int maxRemovalDepth = 256;

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in the directory open at `dirFd`, without "." and "..".
std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
    const int own = ::dup(dirFd);
    if (own < 0) return names;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Empties the directory open at `dirFd`. Anything but a real directory is
// unlinked (a symbolic link itself, never its target); a directory is opened
// without following links, emptied and removed.
void removeEntries(int dirFd, int depth) {
    for (const std::string& name : entryNames(dirFd)) {
        struct stat status {};
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(status.st_mode)) {
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (depth >= maxRemovalDepth) continue;
        const UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) continue;
        removeEntries(child.get(), depth + 1);
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Result<std::string> temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') return std::string("/tmp");
    return absolutePath(tmp);
}

void removeTree(const std::string& path) {
    {
        const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            // Not a directory (or already gone): remove whatever the name is.
            ::unlink(path.c_str());
            return;
        }
        removeEntries(dir.get(), 0);
    }
    ::rmdir(path.c_str());
}

Result<ElevationDirectory> ElevationDirectory::create() {
    Result<std::string> base = temporaryDirectory();
    if (!base) return fail(std::move(base.error()));
    std::string path;
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        path = joinPath(*base, std::string(elevationDirectoryPrefix) + randomDigits());
        if (::mkdir(path.c_str(), 0700) == 0) return ElevationDirectory(path);
        if (errno != EEXIST) return failSystem("mkdir", path, errno);
    }
    return failSystem("mkdir", path, EEXIST);
}

ElevationDirectory::ElevationDirectory(ElevationDirectory&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

ElevationDirectory::~ElevationDirectory() {
    if (armed_ && !path_.empty()) removeTree(path_);
}

}  // namespace vexa
