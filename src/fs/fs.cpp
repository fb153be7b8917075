#include "fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/path.hpp"
#include "base/random.hpp"
#include "fs/retry.hpp"

namespace vexa::fs {
namespace {

constexpr int tempNameAttempts = 10000;

RaceHook& raceHook() {
    static RaceHook hook;
    return hook;
}

void reached(std::string_view point, std::string_view path) {
    if (const RaceHook& hook = raceHook()) hook(point, path);
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The directory reopened for reading: listing and flushing need a descriptor
// that is not O_PATH.
Result<UniqueFd> openForReading(int dirFd, const std::string& path) {
    UniqueFd fd(retry([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd) return failSystem("open", path, errno);
    return fd;
}

Status syncFile(int fd, const std::string& path) {
    if (retry([&] { return ::fsync(fd); }) != 0) return failSystem("sync", path, errno);
    return {};
}

// Asks for huge pages behind the whole 2 MiB stretches of a large buffer
// that nothing has touched yet. Filling a 32 MiB buffer then takes 16 page
// faults instead of 8192, which is most of the cost of reading a large
// file (several times the copy itself, and more under virtualisation). A
// hint only: where the kernel has no transparent huge pages it is refused
// and the buffer stays as it is.
void adviseHugePages(ReadBytes& buffer) noexcept {
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (buffer.size() < 2 * huge) return;
    const std::size_t skip = (huge - reinterpret_cast<std::uintptr_t>(buffer.data()) % huge) % huge;
    (void)::madvise(buffer.data() + skip, (buffer.size() - skip) / huge * huge, MADV_HUGEPAGE);
}

// Reads until end of file or until `limit` bytes are in `out`. The buffer
// is sized once from what the descriptor's status announced (plus one byte,
// to notice growth); only a file that grows while it is read makes it grow.
// The storage is not zeroed first: the read overwrites what is kept.
Status readUpTo(int fd, const std::string& path, std::uint64_t limit, std::uint64_t announced, ReadBytes& out) {
    std::size_t have = 0;
    out.resize(static_cast<std::size_t>(std::min(limit, announced + 1)));
    adviseHugePages(out);
    for (;;) {
        if (have == out.size()) {
            if (have >= limit) break;
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(have) * 2)));
        }
        const ssize_t got = retry([&] { return ::read(fd, out.data() + have, out.size() - have); });
        if (got < 0) {
            const int error = errno;
            out.resize(have);
            return failSystem("read", path, error);
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return {};
}

// Steps one to four of a bounded read, relative to `dirFd` (AT_FDCWD for a
// path): the look without following a link, the open, and the proof that
// the opened file is the one looked at.
Result<BoundedFile> openBoundedAt(int dirFd, const std::string& name, const std::string& path, std::int64_t bound) {
    struct stat seen {};
    if (retry([&] { return ::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW); }) != 0) {
        return failSystem("lstat", path, errno);
    }
    if (!S_ISREG(seen.st_mode) || seen.st_size > bound) return fail(inputNotBoundedRegularFile);
    reached("looked", path);
    // O_NONBLOCK and O_NOCTTY: should the name be swapped for a pipe or a
    // terminal after the look, the open neither hangs nor adopts it; the
    // identity check then refuses it.
    UniqueFd fd(retry(
        [&] { return ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
    if (!fd) return failSystem("open", path, errno);

    struct stat status {};
    // The type is compared too: a freed inode number can come back at once
    // as another kind of file.
    if (::fstat(fd.get(), &status) != 0 || status.st_dev != seen.st_dev || status.st_ino != seen.st_ino ||
        !S_ISREG(status.st_mode)) {
        return fail(inputChanged);
    }
    return BoundedFile(std::move(fd), path, status, bound);
}

// The rules of a bounded read, relative to `dirFd` (AT_FDCWD for a path).
Result<FileContent> readAt(int dirFd, const std::string& name, const std::string& path, std::int64_t bound) {
    auto file = openBoundedAt(dirFd, name, path, bound);
    if (!file) return fail(file.error());
    FileContent content;
    content.status = file->status();
    const std::uint64_t limit = static_cast<std::uint64_t>(bound) + 1;
    const std::uint64_t announced = content.status.st_size > 0 ? static_cast<std::uint64_t>(content.status.st_size) : 0;
    const Status read = readUpTo(file->fd(), path, limit, announced, content.data);
    // Growth past the bound is reported before any read error.
    if (content.data.size() > static_cast<std::uint64_t>(bound)) return fail(inputTooLarge);
    if (!read) return fail(read.error());
    return content;
}

// Whether an unnamed-file failure only means that this kernel or file
// system has none, so that a named file is the way.
bool unnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Whether /proc is there to link unnamed files through.
bool procAvailable() { return ::access("/proc/self/fd", F_OK) == 0; }

// An unnamed file in the directory, or an invalid descriptor where the
// platform has none.
Result<UniqueFd> openUnnamed(int dirFd, const std::string& pathForErrors, mode_t mode) {
    if (!procAvailable()) return UniqueFd{};
    UniqueFd fd(retry([&] { return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }));
    if (fd) return fd;
    if (unnamedUnsupported(errno)) return UniqueFd{};
    return failSystem("open", pathForErrors, errno);
}

// Gives an unnamed file a name in the directory; the returned errno is 0 on
// success and EEXIST when the name is taken. The link goes through
// /proc/self/fd, which needs no privilege.
int linkUnnamed(int fileFd, int dirFd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fileFd);
    const int rc = retry([&] { return ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW); });
    return rc == 0 ? 0 : errno;
}

std::string tempName() { return std::string(tempPrefix) + randomDigits(); }

// What a new file gets besides its content.
struct NewFile {
    mode_t mode = 0600;                            // at creation, under the umask
    std::optional<mode_t> exactMode;               // then set exactly, the umask not applying
    std::optional<std::pair<uid_t, gid_t>> owner;  // given before the content
    // A temporary file: a taken name is swapped for a fresh one, and every
    // failure removes the file.
    bool temporary = false;
};

// The one way a file is created with content: exclusively (a taken name, of
// any kind, is never replaced), given its owner and mode before the content
// goes in, written and flushed. Where the file system offers unnamed files
// the content is complete and flushed before the file gets its name, so the
// name holds all of it or does not exist; elsewhere the file is created
// under its name first, and a partly written file that is not temporary
// stays. Apart from a temporary file, creating the name is the file's
// "open ... O_EXCL", and a taken name fails as "open <path>: File exists".
// Errors name `shownAs` when given, else the entry's path. On success `name`
// is the name the file got.
Status createWithContent(const Dir& dir, std::string& name, ByteView data, const NewFile& spec,
                         std::string_view shownAs = {}) {
    const auto shown = [&] { return shownAs.empty() ? dir.child(name) : std::string{shownAs}; };
    auto unnamed = openUnnamed(dir.fd(), shown(), spec.mode);
    if (!unnamed) return fail(unnamed.error());
    UniqueFd file = std::move(*unnamed);
    const bool wasUnnamed = static_cast<bool>(file);
    if (!wasUnnamed) {
        for (int attempt = 1;; ++attempt) {
            file.reset(retry([&] {
                return ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                spec.mode);
            }));
            if (file) break;
            if (!spec.temporary || errno != EEXIST || attempt == tempNameAttempts) {
                return failSystem("open", shown(), errno);
            }
            name = tempName();
        }
    }
    bool named = !wasUnnamed;

    Status written;
    if (spec.owner && ::fchown(file.get(), spec.owner->first, spec.owner->second) != 0) {
        written = failSystem("chown", shown(), errno);
    }
    if (written && spec.exactMode && ::fchmod(file.get(), *spec.exactMode) != 0) {
        written = failSystem("chmod", shown(), errno);
    }
    if (written) written = writeAll(file.get(), data, shown());
    if (written) written = syncFile(file.get(), shown());
    for (int attempt = 1; written && !named; ++attempt) {
        const int error = linkUnnamed(file.get(), dir.fd(), name);
        if (error == 0) {
            named = true;
        } else if (!spec.temporary) {
            written = failSystem("open", shown(), error);
        } else if (error != EEXIST || attempt == tempNameAttempts) {
            written = failSystem("link", shown(), error);
        } else {
            name = tempName();
        }
    }
    const int closeError = file.close();
    if (written && closeError != 0) written = failSystem("close", shown(), closeError);
    // A temporary, or a file this call created under its name (O_EXCL), that
    // could not be filled goes, so no empty or partial file stays behind.
    if (!written && named && (spec.temporary || !wasUnnamed)) ::unlinkat(dir.fd(), name.c_str(), 0);
    return written;
}

}  // namespace

void setRaceHook(RaceHook hook) { raceHook() = std::move(hook); }

Status writeAll(int fd, ByteView data, std::string_view name) {
    while (!data.empty()) {
        const ssize_t n = retry([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return failSystem("write", name, errno);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<Dir> Dir::open(std::string_view rawPath, bool followLast) {
    std::string path{rawPath};
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW);
    UniqueFd fd(retry([&] { return ::open(path.c_str(), flags); }));
    if (!fd) return failSystem("open", path, errno);
    reached("opened", path);
    return Dir(std::move(fd), std::move(path));
}

std::string Dir::child(std::string_view name) const { return joinPath(path_, name); }

Result<struct stat> Dir::status() const {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) return failSystem("lstat", path_, errno);
    return status;
}

Result<struct stat> Dir::statEntry(std::string_view rawName) const {
    const std::string name{rawName};
    struct stat status {};
    if (retry([&] { return ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
        return failSystem("lstat", child(name), errno);
    }
    return status;
}

Result<FileContent> Dir::read(std::string_view name, std::int64_t bound) const {
    if (bound < 0) return fail(inputNotBoundedRegularFile);
    return readAt(fd_.get(), std::string{name}, child(name), bound);
}

Status Dir::create(std::string_view rawName, ByteView data, mode_t mode, std::optional<std::pair<uid_t, gid_t>> chownTo,
                   std::string_view shownAs, ModeRule modeRule) const {
    std::string name{rawName};
    const std::optional<mode_t> exactMode = modeRule == ModeRule::exact ? std::optional(mode) : std::nullopt;
    return createWithContent(*this, name, data,
                             {.mode = mode, .exactMode = exactMode, .owner = chownTo, .temporary = false}, shownAs);
}

Status Dir::replaceable(std::string_view rawName) const {
    const std::string name{rawName};
    struct stat existing {};
    if (::fstatat(fd_.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
        return fail(outputNotRegular);
    }
    return {};
}

Status Dir::replace(std::string_view rawName, ByteView data, mode_t mode) const {
    const std::string name{rawName};
    const std::string path = child(name);
    if (Status open = replaceable(name); !open) return open;

    // The temporary's name: taken now for a named file, given only once the
    // content is complete and flushed for an unnamed one.
    std::string temp = tempName();
    const NewFile spec{.mode = 0600, .exactMode = mode, .owner = std::nullopt, .temporary = true};
    if (Status filled = createWithContent(*this, temp, data, spec); !filled) return filled;
    if (retry([&] { return ::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()); }) != 0) {
        const int error = errno;
        ::unlinkat(fd_.get(), temp.c_str(), 0);
        return failSystem("rename", child(temp) + " " + path, error);
    }
    return sync();
}

Status Dir::remove(std::string_view rawName) const {
    const std::string name{rawName};
    if (retry([&] { return ::unlinkat(fd_.get(), name.c_str(), 0); }) != 0) {
        return failSystem("remove", child(name), errno);
    }
    return {};
}

Status Dir::removeDirectory(std::string_view rawName) const {
    const std::string name{rawName};
    if (retry([&] { return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR); }) != 0) {
        return failSystem("remove", child(name), errno);
    }
    return {};
}

Result<std::vector<DirEntry>> Dir::list() const {
    auto reading = openForReading(fd_.get(), path_);
    if (!reading) return fail(reading.error());
    std::unique_ptr<DIR, DirCloser> handle(::fdopendir(reading->get()));
    if (!handle) return failSystem("open", path_, errno);
    reading->release();  // now owned by the DIR handle

    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(handle.get());
        if (item == nullptr) {
            if (errno == EINTR) continue;
            if (errno != 0) return failSystem("readdir", path_, errno);
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        bool directory = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (retry([&] { return ::fstatat(::dirfd(handle.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW); }) !=
                0) {
                return failSystem("lstat", child(name), errno);
            }
            directory = S_ISDIR(status.st_mode);
        }
        entries.push_back({std::string(name), directory});
    }
    std::ranges::sort(entries, {}, &DirEntry::name);
    return entries;
}

Status Dir::sync() const {
    auto reading = openForReading(fd_.get(), path_);
    if (!reading) return fail(reading.error());
    return syncFile(reading->get(), path_);
}

Status Dir::makeDirectory(std::string_view rawName, mode_t mode) const {
    const std::string name{rawName};
    if (retry([&] { return ::mkdirat(fd_.get(), name.c_str(), mode); }) != 0) {
        return failSystem("mkdir", child(name), errno);
    }
    return {};
}

Result<Dir> Dir::openDirectory(std::string_view rawName) const {
    const std::string name{rawName};
    UniqueFd fd(
        retry([&] { return ::openat(fd_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) return failSystem("open", child(name), errno);
    return Dir(std::move(fd), child(name));
}

Result<int> Dir::removeLeftoverTemporaries() const {
    auto entries = list();
    if (!entries) return fail(entries.error());
    int removed = 0;
    for (const DirEntry& entry : *entries) {
        if (entry.directory || !entry.name.starts_with(tempPrefix)) continue;
        const std::string_view digits = std::string_view(entry.name).substr(tempPrefix.size());
        if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (Status gone = remove(entry.name); !gone) return fail(gone.error());
        ++removed;
    }
    if (removed > 0) {
        if (Status synced = sync(); !synced) return fail(synced.error());
    }
    return removed;
}

bool Walk::complete() const noexcept { return error == 0 && !levels.empty() && levels.back().path == path; }

Result<Walk> walk(std::string_view rawPath, std::optional<mode_t> createMode) {
    Walk walked;
    walked.path = cleanPath(rawPath);
    if (!isAbsolute(walked.path)) return failSystem("open", walked.path, EINVAL);

    UniqueFd root(retry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!root) return failSystem("open", "/", errno);
    walked.levels.push_back({"/", std::move(root)});

    std::string current;
    std::string_view rest = std::string_view(walked.path).substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string name{rest.substr(0, slash)};
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        current += '/';
        current += name;

        const int parent = walked.levels.back().fd.get();
        const auto openLevel = [&] {
            return retry([&] { return ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
        };
        UniqueFd fd(openLevel());
        if (!fd && errno == ENOENT && createMode) {
            if (retry([&] { return ::mkdirat(parent, name.c_str(), *createMode); }) != 0 && errno != EEXIST) {
                return failSystem("mkdir", current, errno);
            }
            fd.reset(openLevel());
        }
        if (!fd) {
            walked.error = errno;
            return walked;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            walked.error = errno;
            return walked;
        }
        walked.levels.push_back({current, std::move(fd)});
        if (!S_ISDIR(status.st_mode)) {
            // Nothing is created through or in place of an existing entry.
            if (createMode && !S_ISLNK(status.st_mode)) return failSystem("mkdir", current, ENOTDIR);
            return walked;
        }
    }
    reached("walked", walked.path);
    return walked;
}

Result<struct stat> statusOf(const Level& level) {
    struct stat status {};
    if (::fstat(level.fd.get(), &status) != 0) return failSystem("lstat", level.path, errno);
    return status;
}

Result<Dir> finish(Walk& walked) {
    if (!walked.complete()) return failSystem("open", walked.path, walked.error != 0 ? walked.error : ENOTDIR);
    const Level& last = walked.levels.back();
    UniqueFd fd(::fcntl(last.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return failSystem("open", last.path, errno);
    return Dir(std::move(fd), last.path);
}

Result<FileContent> readFile(std::string_view rawPath, std::int64_t bound) {
    if (bound < 0) return fail(inputNotBoundedRegularFile);
    const std::string path{rawPath};
    return readAt(AT_FDCWD, path, path, bound);
}

Result<BoundedFile> openBounded(std::string_view rawPath, std::int64_t bound) {
    if (bound < 0) return fail(inputNotBoundedRegularFile);
    const std::string path{rawPath};
    return openBoundedAt(AT_FDCWD, path, path, bound);
}

Result<std::size_t> BoundedFile::read(std::span<std::uint8_t> into) {
    const std::uint64_t limit = static_cast<std::uint64_t>(bound_) + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), limit - have_));
    std::size_t got = 0;
    // Fills `into` unless the file ends first, so that a caller's piece is
    // as large as it asked for; a short read of a regular file is retried.
    while (got < want) {
        const ssize_t n = retry([&] { return ::read(fd_.get(), into.data() + got, want - got); });
        // No more than the bound has been read here (want stops at bound +
        // 1 bytes in all), so growth past it cannot be what is hidden.
        if (n < 0) return failSystem("read", path_, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    have_ += got;
    if (have_ > static_cast<std::uint64_t>(bound_)) return fail(inputTooLarge);
    return got;
}

std::optional<struct stat> statFollowing(std::string_view rawPath) {
    const std::string path{rawPath};
    struct stat status {};
    if (retry([&] { return ::stat(path.c_str(), &status); }) != 0) return std::nullopt;
    return status;
}

Result<Executable> openExecutable(std::string_view rawPath) {
    Executable file;
    file.path = std::string{rawPath};
    file.fd.reset(retry([&] { return ::open(file.path.c_str(), O_PATH | O_CLOEXEC); }));
    if (!file.fd) return failSystem("open", file.path, errno);
    if (::fstat(file.fd.get(), &file.status) != 0) return failSystem("lstat", file.path, errno);
    reached("opened", file.path);
    return file;
}

}  // namespace vexa::fs
