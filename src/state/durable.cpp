#include "state/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "fs/retry.hpp"
#include "state/custody.hpp"

namespace vexa {
namespace {

Status writeLockText(int fd, const std::string& path) {
    if (Status written = fs::writeAll(fd, asBytes(lockFileText), path); !written) return written;
    if (fs::retry([&] { return ::fsync(fd); }) != 0) return failSystem("sync", path, errno);
    return {};
}

}  // namespace

StateLock::StateLock(StateLock&& other) noexcept : dir_(std::exchange(other.dir_, std::nullopt)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
    if (this != &other) {
        static_cast<void>(release());
        dir_ = std::exchange(other.dir_, std::nullopt);
    }
    return *this;
}

StateLock::~StateLock() { static_cast<void>(release()); }

Status StateLock::release() noexcept {
    if (!dir_) return {};
    const fs::Dir dir = std::move(*dir_);
    dir_.reset();
    if (Status removed = dir.remove(lockFileName); !removed) {
        // A lock file that is already gone (an operator removed it while the
        // run worked) is released all the same: nothing is left to stop the
        // next run, and there is no removal of ours to flush.
        if (removed.error().notFound()) return {};
        // A removal that reports a failure may still have taken the name
        // away; only a lock file that is still there is held.
        if (auto stays = dir.statEntry(lockFileName); stays || !stays.error().notFound()) {
            return fail(stateLocked, removed.error());
        }
    }
    // The lock is gone; a failed flush is reported, but not as a held lock.
    return dir.sync();
}

std::string StateLock::path() const { return dir_ ? dir_->child(lockFileName) : std::string{}; }

Result<StateLock> lockState(std::string_view stateDir, Scope scope) {
    auto dir = ensureStateDirectory(stateDir, scope, true);
    if (!dir) return fail(dir.error());

    const std::string path = dir->child(lockFileName);
    const std::string name{lockFileName};
    UniqueFd fd(fs::retry(
        [&] { return ::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!fd) {
        // Only an existing lock is said with the bare code; any other cause
        // follows it, so an operator is not sent to remove a lock that is
        // not there.
        const int error = errno;
        if (error == EEXIST) return fail(stateLocked);
        return fail(stateLocked, Error::system("open", path, error));
    }
    // From here the file on disk is the lock: a failure below leaves it held.
    if (Status written = writeLockText(fd.get(), path); !written) return fail(written.error());
    fd.close();

    // Under the lock nobody else writes here: a temporary file still lying
    // about was left by a run that was killed while writing, and is removed.
    if (auto swept = dir->removeLeftoverTemporaries(); !swept) {
        StateLock held(std::move(*dir));
        if (Status released = held.release(); !released) return fail(released.error());
        return fail(swept.error());
    }
    return StateLock(std::move(*dir));
}

}  // namespace vexa
