#include "state/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct TempFile {
    UniqueFd fd;
    std::string path;
};

// A new ".vexa-write-<digits>" in `dir`, exclusive and owner-only; a name that
// is already taken is retried with new digits.
Result<TempFile> createTemp(const std::string& dir) {
    for (int attempt = 1;; ++attempt) {
        std::string path = joinPath(dir, std::string(tempPrefix) + randomDigits());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
        if (errno != EEXIST || attempt == tempNameAttempts) return failSystem("open", path, errno);
    }
}

// Removes the temporary file by name when the write is left early.
class TempRemover {
public:
    explicit TempRemover(std::string path) : path_(std::move(path)) {}
    TempRemover(const TempRemover&) = delete;
    TempRemover& operator=(const TempRemover&) = delete;
    ~TempRemover() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // After a successful rename the name is gone; nothing is left to remove.
    void renamed() noexcept { path_.clear(); }

private:
    std::string path_;
};

Status fillTemp(const TempFile& temp, ByteView data, mode_t mode) {
    if (::fchmod(temp.fd.get(), mode) != 0) return failSystem("chmod", temp.path, errno);
    if (Status written = writeAll(temp.fd.get(), data, temp.path); !written) return written;
    return syncFile(temp.fd.get(), temp.path);
}

}  // namespace

Status atomicFile(std::string_view rawPath, ByteView data, mode_t mode) {
    const std::string path{rawPath};
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return fail("OUTPUT_NOT_REGULAR");

    const std::string dir = parentDir(path);
    Result<TempFile> temp = createTemp(dir);
    if (!temp) return fail(std::move(temp.error()));
    TempRemover remover(temp->path);

    const Status filled = fillTemp(*temp, data, mode);
    const int closeError = temp->fd.close();
    if (!filled) return filled;
    if (closeError != 0) return failSystem("close", temp->path, closeError);

    if (::rename(temp->path.c_str(), path.c_str()) != 0) return failSystem("rename", temp->path + " " + path, errno);
    remover.renamed();
    return syncDirectory(dir);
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
