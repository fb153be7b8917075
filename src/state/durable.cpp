#include "state/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/path.hpp"
#include "core/random.hpp"
#include "core/unique_fd.hpp"
#include "state/custody.hpp"

namespace vexa {
namespace {

constexpr std::string_view tempPrefix = ".vexa-write-";
constexpr int tempNameAttempts = 10000;

Status writeAll(int fd, ByteView data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failSystem("write", path, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status syncFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) return failSystem("sync", path, errno);
    return {};
}

// The content of a file that is being written. Where the file system offers
// unnamed files (O_TMPFILE), it has no name until link() gives it one, so a
// process killed while writing leaves nothing behind; elsewhere it is created
// under its name at once. `path` is the name it has or will get, for errors.
struct PendingFile {
    UniqueFd fd;
    std::string path;
    bool unnamed = false;
};

// Whether an unnamed-file failure only means that this kernel or file system
// has none, so that a named file is the way.
bool unnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Opens the content of `path` unnamed in its directory, or nullopt where the
// platform has no unnamed files.
Result<std::optional<PendingFile>> openUnnamed(const std::string& path, mode_t mode) {
    const std::string dir = parentDir(path);
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return PendingFile{UniqueFd(fd), path, true};
    if (unnamedUnsupported(errno)) return std::nullopt;
    return failSystem("open", path, errno);
}

// Gives an unnamed file the name `path`; fails when that name is taken. The
// link goes through /proc/self/fd, which needs no privilege. The returned
// errno is 0 on success.
int linkUnnamed(const PendingFile& file, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Whether /proc is there to link unnamed files through.
bool procAvailable() { return ::access("/proc/self/fd", F_OK) == 0; }

std::string tempPathIn(const std::string& dir) { return joinPath(dir, std::string(tempPrefix) + randomDigits()); }

// A new ".vexa-write-<digits>" in `dir`, exclusive and owner-only; a name that
// is already taken is retried with new digits.
Result<PendingFile> createNamedTemp(const std::string& dir) {
    for (int attempt = 1;; ++attempt) {
        std::string path = tempPathIn(dir);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return PendingFile{UniqueFd(fd), std::move(path), false};
        if (errno != EEXIST || attempt == tempNameAttempts) return failSystem("open", path, errno);
    }
}

// The temporary file of atomicFile: unnamed where possible, named otherwise.
Result<PendingFile> createTemp(const std::string& dir) {
    if (procAvailable()) {
        auto unnamed = openUnnamed(tempPathIn(dir), 0600);
        if (!unnamed) return std::unexpected(std::move(unnamed.error()));
        if (*unnamed) return std::move(**unnamed);
    }
    return createNamedTemp(dir);
}

// Links a filled unnamed temporary file under a fresh ".vexa-write-<digits>"
// name, the one that the rename then moves over the target.
Status nameTemp(PendingFile& temp, const std::string& dir) {
    for (int attempt = 1;; ++attempt) {
        const int error = linkUnnamed(temp, temp.path);
        if (error == 0) {
            temp.unnamed = false;
            return {};
        }
        if (error != EEXIST || attempt == tempNameAttempts) return failSystem("link", temp.path, error);
        temp.path = tempPathIn(dir);
    }
}

// Removes the named temporary file when the write is left early.
class TempRemover {
public:
    explicit TempRemover(const PendingFile& temp) : temp_(temp) {}
    TempRemover(const TempRemover&) = delete;
    TempRemover& operator=(const TempRemover&) = delete;
    ~TempRemover() {
        if (!renamed_ && !temp_.unnamed) ::unlink(temp_.path.c_str());
    }
    // After a successful rename the name is gone; nothing is left to remove.
    void renamed() noexcept { renamed_ = true; }

private:
    const PendingFile& temp_;
    bool renamed_ = false;
};

Status fillTemp(const PendingFile& temp, ByteView data, mode_t mode) {
    if (::fchmod(temp.fd.get(), mode) != 0) return failSystem("chmod", temp.path, errno);
    if (Status written = writeAll(temp.fd.get(), data, temp.path); !written) return written;
    return syncFile(temp.fd.get(), temp.path);
}

// Writes and flushes `data` into a file created new at `path` in place,
// where the platform has no unnamed files. A partly written file stays.
Status createInPlace(const std::string& path, ByteView data, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failSystem("open", path, errno);
    Status written = writeAll(fd.get(), data, path);
    if (written) written = syncFile(fd.get(), path);
    const int closeError = fd.close();
    if (!written) return written;
    if (closeError != 0) return failSystem("close", path, closeError);
    return {};
}

}  // namespace

Status atomicFile(std::string_view rawPath, ByteView data, mode_t mode) {
    const std::string path{rawPath};
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return fail("OUTPUT_NOT_REGULAR");

    const std::string dir = parentDir(path);
    Result<PendingFile> temp = createTemp(dir);
    if (!temp) return fail(std::move(temp.error()));
    TempRemover remover(*temp);

    Status filled = fillTemp(*temp, data, mode);
    // The name comes only once the content is complete and flushed.
    if (filled && temp->unnamed) filled = nameTemp(*temp, dir);
    const int closeError = temp->fd.close();
    if (!filled) return filled;
    if (closeError != 0) return failSystem("close", temp->path, closeError);

    if (::rename(temp->path.c_str(), path.c_str()) != 0) return failSystem("rename", temp->path + " " + path, errno);
    remover.renamed();
    return syncDirectory(dir);
}

Status exclusiveFile(std::string_view rawPath, ByteView data, mode_t mode) {
    const std::string path{rawPath};
    std::optional<PendingFile> file;
    if (procAvailable()) {
        auto unnamed = openUnnamed(path, mode);
        if (!unnamed) return std::unexpected(std::move(unnamed.error()));
        file = std::move(*unnamed);
    }
    if (!file) return createInPlace(path, data, mode);

    Status written = writeAll(file->fd.get(), data, path);
    if (written) written = syncFile(file->fd.get(), path);
    if (!written) return written;
    // Creating the name is this file's "open ... O_EXCL": a name that is
    // taken, by anything at all, is never replaced.
    if (const int error = linkUnnamed(*file, path); error != 0) return failSystem("open", path, error);
    if (const int closeError = file->fd.close(); closeError != 0) return failSystem("close", path, closeError);
    return {};
}

Status syncDirectory(std::string_view rawDir) {
    const std::string dir{rawDir};
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failSystem("open", dir, errno);
    return syncFile(fd.get(), dir);
}

StateLock::StateLock(StateLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

StateLock::~StateLock() { release(); }

void StateLock::release() noexcept {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
}

Result<StateLock> lockState(std::string_view stateDir, std::string_view scope) {
    if (Status custody = ensureStateDirectory(stateDir, scope, true); !custody) return fail(std::move(custody.error()));

    std::string path = joinPath(stateDir, lockFileName);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL");
    // From here the file on disk is the lock: a failure below leaves it held.
    if (Status written = writeAll(fd.get(), asBytes(lockFileText), path); !written) {
        return fail(std::move(written.error()));
    }
    if (Status synced = syncFile(fd.get(), path); !synced) return fail(std::move(synced.error()));
    fd.close();
    return StateLock(std::move(path));
}

}  // namespace vexa
