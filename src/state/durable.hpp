// The operation lock: one run at a time changes a state directory. It knows
// nothing of certificates or ledgers; the durable writes themselves are
// fs::Dir's (create, replace, sync).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codes.hpp"
#include "base/error.hpp"
#include "base/scope.hpp"
#include "fs/fs.hpp"

namespace vexa {

inline constexpr std::string_view lockFileName = "operation.lock";
inline constexpr std::string_view lockFileText = "VEXA certificate installer operation in progress\n";

// The held operation lock, with the state directory it was taken in (the
// descriptor whose custody was proven, which the holder writes through).
// release() removes "operation.lock" and flushes the directory; it acts at
// most once, so the holder decides when the lock goes: call release() where
// the work ends and look at its outcome, since a lock that stays behind
// stops every later run. A lock file that is still there after the removal
// failed is "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL: " and why the
// removal failed; one that is already gone is released (success, nothing is
// flushed); a failed flush after the removal is the platform's failure. If the holder never does, the destructor
// releases instead, so no way out can leave the lock behind by accident. A moved-from lock holds nothing.
class StateLock {
public:
    StateLock(StateLock&& other) noexcept;
    StateLock& operator=(StateLock&& other) noexcept;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    ~StateLock();

    Status release() noexcept;
    bool held() const noexcept { return dir_.has_value(); }
    std::string path() const;
    // The state directory; only while held.
    const fs::Dir& directory() const { return *dir_; }

private:
    friend Result<StateLock> lockState(std::string_view stateDir, Scope scope);
    explicit StateLock(fs::Dir dir) : dir_(std::move(dir)) {}
    std::optional<fs::Dir> dir_;
};

// Creates the state directory if missing and proves its custody for `scope`
// (ensureStateDirectory), then creates "operation.lock" new and exclusive,
// 0600 under the umask, holding exactly lockFileText. A name that already
// exists (of any kind) is "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL";
// any other failure to create the file is that code, ": " and the platform's
// cause ("open <path>: Read-only file system"); a held lock is never broken.
// If the text cannot be written or flushed, the platform's failure is returned and the file stays: the lock then stays
// held until an operator removes it, since nothing can tell what the half-taken lock guards. Once the lock is held,
// ".vexa-write-<digits>" files that a killed run left in the state directory are removed.
Result<StateLock> lockState(std::string_view stateDir, Scope scope);

}  // namespace vexa
