// The file-system layer: every open, create, mkdir, rename, link, list,
// read, flush and unlink of the program goes through here.
//
// Work is done on descriptors. A directory is opened once and every file in
// it is then opened, created, renamed or unlinked relative to that
// descriptor, so what was looked at is what is used: nobody can swap a
// component of the path in between. Directories whose custody matters are
// opened by `walk`, one component at a time from "/" without following any
// symbolic link, and their status is taken from the descriptor that the
// next step uses.
//
// Every call is retried while the kernel reports EINTR, and a bounded
// number of times while it reports EAGAIN where that means "try again";
// close is never retried.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/codes.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vexa::fs {

// The name that files being written carry before they are renamed into
// place: ".vexa-write-<digits>". Only this program creates such names.
inline constexpr std::string_view tempPrefix = ".vexa-write-";

struct DirEntry {
    std::string name;
    bool directory = false;
};

// A file read whole, with the status of the descriptor it was read from.
struct FileContent {
    ReadBytes data;
    struct stat status {};
};

// How Dir::create applies its mode: under the umask, as open(2) does, or
// exactly, whatever the umask.
enum class ModeRule : std::uint8_t { underUmask, exact };

// An open directory and the path it was reached by (used for error texts and
// for the locations the program records; never to reach the directory again).
class Dir {
public:
    Dir(UniqueFd fd, std::string path) noexcept : fd_(std::move(fd)), path_(std::move(path)) {}

    // Opens a directory by path the way open(2) resolves it (links followed
    // at every level; at the last one only with `followLast`), for
    // directories whose custody is not in question. The error is the
    // platform's: "open <path>: No such file or directory".
    static Result<Dir> open(std::string_view path, bool followLast = true);

    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }
    // The path of an entry of this directory.
    std::string child(std::string_view name) const;

    // The status of the directory itself, from its descriptor.
    Result<struct stat> status() const;
    // The status of an entry, a symbolic link not followed (fstatat).
    Result<struct stat> statEntry(std::string_view name) const;

    // Reads an entry whole: it must be a regular file (a symbolic link is
    // refused, never followed) of at most `bound` bytes, still the same file
    // (device and inode) once opened; never more than bound + 1 bytes are
    // read, and growth past the bound is "INPUT_TOO_LARGE". Failures to look
    // at the entry read "lstat <path>: ..." as the platform would put it.
    Result<FileContent> read(std::string_view name, std::int64_t bound) const;

    // Creates the entry new with exactly `data` and `mode` (under the umask,
    // unless `modeRule` says exact), flushed. A taken name, of any kind, fails with "open <path>: File
    // exists" and is left alone. Where the file system offers unnamed files
    // the data is written before the file gets its name, so the name holds
    // the complete content or does not exist; elsewhere a partly written
    // file stays. With `chownTo`, the file is given that owner and group
    // before it gets its content. Errors name `shownAs` when given (the path
    // as the caller was asked for it), else the entry's path. The program's
    // new files with content are all made this way, replace's temporary file
    // included; only the operation lock is opened on its own: taking its
    // name is what takes the lock, and a failure after that leaves it held.
    Status create(std::string_view name, ByteView data, mode_t mode,
                  std::optional<std::pair<uid_t, gid_t>> chownTo = std::nullopt, std::string_view shownAs = {},
                  ModeRule modeRule = ModeRule::underUmask) const;

    // Replaces the entry so that a reader sees the old or the complete new
    // content, never a mixture, and the change survives a crash once this
    // returns: the data goes through a ".vexa-write-<digits>" file in this
    // directory, set to exactly `mode`, flushed and renamed over the entry;
    // the directory is flushed last. An existing entry that is not a regular
    // file fails with "OUTPUT_NOT_REGULAR" and is left alone. No way out,
    // short of the process being killed, leaves the temporary file behind.
    Status replace(std::string_view name, ByteView data, mode_t mode) const;
    // What replace would refuse before it writes anything: "OUTPUT_NOT_REGULAR"
    // for an existing entry that is not a regular file (a symbolic link
    // included); nothing is created.
    Status replaceable(std::string_view name) const;

    // Removes a file entry. The error reads "remove <path>: ...".
    Status remove(std::string_view name) const;
    // Removes an empty sub-directory.
    Status removeDirectory(std::string_view name) const;

    // The entries, sorted by name in byte order, "." and ".." left out; a
    // symbolic link is reported as a link, never as what it leads to.
    Result<std::vector<DirEntry>> list() const;

    // Makes a change of the directory's entries durable.
    Status sync() const;

    // Creates a directory entry with `mode` (under the umask); EEXIST is the
    // platform's error.
    Status makeDirectory(std::string_view name, mode_t mode) const;

    // Opens a sub-directory without following a symbolic link.
    Result<Dir> openDirectory(std::string_view name) const;

    // Removes ".vexa-write-<digits>" files that a run killed while writing
    // left behind. Returns how many were removed.
    Result<int> removeLeftoverTemporaries() const;

private:
    UniqueFd fd_;
    std::string path_;
};

// One directory level passed by `walk`: its path and its descriptor (O_PATH,
// opened without following a symbolic link, so a link is held as itself).
struct Level {
    std::string path;
    UniqueFd fd;
};

// The outcome of walking an absolute path from "/" down.
struct Walk {
    // Every level reached below "/", outermost first. The last one may be a
    // symbolic link or not a directory; the walk stops there.
    std::vector<Level> levels;
    // The errno of the component that could not be opened, 0 when none.
    int error = 0;
    // True when the walk reached the path itself.
    bool complete() const noexcept;
    std::string path;
};

// Walks `path` (absolute, cleaned) from "/" one component at a time with
// openat(O_PATH|O_NOFOLLOW). With `createMode`, a missing component is
// created as a directory with that mode (under the umask) and the walk goes
// on; an existing entry is never changed. A creation failure is returned as
// "mkdir <level>: ..."; an existing non-directory in the way of creation
// fails with "mkdir <level>: Not a directory".
Result<Walk> walk(std::string_view path, std::optional<mode_t> createMode = std::nullopt);

// The status of a level's descriptor, taken now.
Result<struct stat> statusOf(const Level& level);

// Turns the last level of a complete walk into a directory handle (the
// descriptor reopened for reading, which listing and flushing need).
Result<Dir> finish(Walk& walked);

// Writes all of `data` to `fd`, retrying interrupted and short writes; a
// failure reads "write <name>: <cause>".
Status writeAll(int fd, ByteView data, std::string_view name);

// Reads `path` whole under the rules of Dir::read, the directory above it
// reached the way open(2) resolves paths.
Result<FileContent> readFile(std::string_view path, std::int64_t bound);

// A file opened under the rules of readFile (a regular file, not a link, at
// most `bound` bytes when looked at, the same file once opened), to be read
// in pieces into the caller's buffer instead of whole. The pieces together
// are what readFile would return, with the same errors: more than `bound`
// bytes in all is "INPUT_TOO_LARGE", reported before any read error, and a
// read error is the platform's ("read <path>: ...").
class BoundedFile {
public:
    BoundedFile(UniqueFd fd, std::string path, struct stat status, std::int64_t bound) noexcept
        : fd_(std::move(fd)), path_(std::move(path)), status_(status), bound_(bound) {}

    int fd() const noexcept { return fd_.get(); }
    // The status of the descriptor, taken when it was opened.
    const struct stat& status() const noexcept { return status_; }

    // Reads the next bytes into `into`, filling it unless the file ends
    // first; returns how many, 0 at the end of the file.
    Result<std::size_t> read(std::span<std::uint8_t> into);

private:
    UniqueFd fd_;
    std::string path_;
    struct stat status_ {};
    std::int64_t bound_ = 0;
    std::uint64_t have_ = 0;
};

Result<BoundedFile> openBounded(std::string_view path, std::int64_t bound);

// The status of `path`, links followed; nullopt when nothing is there.
std::optional<struct stat> statFollowing(std::string_view path);

// A file opened to be run: the descriptor proven by its status, the path.
struct Executable {
    UniqueFd fd;
    std::string path;
    struct stat status {};
};

// Opens `path` (links followed) to be run; the status is that of the
// descriptor. The error is the platform's ("open <path>: ...").
Result<Executable> openExecutable(std::string_view path);

// Test seam: called at the points where a path has been proven and is about
// to be used ("walked", "looked", "opened"), with the path concerned, so
// tests can swap a component at exactly that moment. Not for production use.
using RaceHook = std::function<void(std::string_view point, std::string_view path)>;
void setRaceHook(RaceHook hook);

}  // namespace vexa::fs
