#include "elevation/elevation_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/path.hpp"
#include "base/random.hpp"
#include "fs/fs.hpp"

namespace vexa {
namespace {

// How many names are tried before creation gives up on EEXIST.
constexpr int nameAttempts = 10000;

// Deeper levels than this are left in place rather than risk the stack.
constexpr int maxRemovalDepth = 256;

// Empties a directory. Anything but a real directory is unlinked (a
// symbolic link itself, never its target); a directory is opened without
// following links, emptied and removed.
void removeEntries(const fs::Dir& dir, int depth) {
    auto entries = dir.list();
    if (!entries) return;
    for (const fs::DirEntry& entry : *entries) {
        if (!entry.directory) {
            static_cast<void>(dir.remove(entry.name));
            continue;
        }
        if (depth >= maxRemovalDepth) continue;
        auto child = dir.openDirectory(entry.name);
        if (!child) continue;
        removeEntries(*child, depth + 1);
        static_cast<void>(dir.removeDirectory(entry.name));
    }
}

}  // namespace

Result<std::string> temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') return std::string("/tmp");
    return absolutePath(tmp);
}

void removeTree(const std::string& path) {
    auto parent = fs::Dir::open(parentDir(path));
    if (!parent) return;
    const std::string name = baseName(path);
    auto dir = parent->openDirectory(name);
    if (!dir) {
        // Not a directory (or already gone): remove whatever the name is.
        static_cast<void>(parent->remove(name));
        return;
    }
    removeEntries(*dir, 0);
    static_cast<void>(parent->removeDirectory(name));
}

Result<ElevationDirectory> ElevationDirectory::create() {
    Result<std::string> base = temporaryDirectory();
    if (!base) return fail(base.error());
    auto parent = fs::Dir::open(*base);
    if (!parent) {
        const std::string name = std::string(elevationDirectoryPrefix) + randomDigits();
        return fail(Error::system("mkdir", joinPath(*base, name), parent.error().errnum()));
    }
    for (int attempt = 1;; ++attempt) {
        const std::string name = std::string(elevationDirectoryPrefix) + randomDigits();
        Status made = parent->makeDirectory(name, 0700);
        if (made) return ElevationDirectory(parent->child(name));
        if (made.error().errnum() != EEXIST || attempt == nameAttempts) return fail(made.error());
    }
}

ElevationDirectory::ElevationDirectory(ElevationDirectory&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

ElevationDirectory::~ElevationDirectory() {
    if (armed_ && !path_.empty()) removeTree(path_);
}

}  // namespace vexa
