/*
 * Starts a program with posix_spawn, standard input opened from a path and standard output and
 * error sent into two close-on-exec pipes (standard output may go to a caller's descriptor
 * instead). Both pipes are drained with poll until they close, and the child is killed at the
 * deadline. The child is then reaped with waitpid. The parent closes its copies of the write ends
 * right after spawning, because the pipes only reach end of file once every writer has closed
 * them.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unique_fd.hpp"

extern char** environ;

namespace vexa::test {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> makePipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 file actions give the
    // child's standard output and error copies without that flag, so those survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::system("pipe", errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The returned pointers point into the strings of `items`, so `items` must outlive the result and
// stay unchanged; the trailing nullptr ends the array as execve-style argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (std::string& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both streams until each reaches its end; kills the child at the
// deadline and keeps reading what is left.
void drain(std::array<UniqueFd*, 2> fds, std::array<std::string*, 2> sinks, pid_t pid,
           std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    for (;;) {
        // The poll set is rebuilt on each pass from the streams still open; `which` maps a poll
        // slot back to 0 (stdout) or 1 (stderr).
        std::array<pollfd, 2> polled{};
        nfds_t count = 0;
        std::array<std::size_t, 2> which{};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!*fds[i]) continue;
            polled[count] = {fds[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0) return;
        // After the kill, -1 waits with no limit for the killed child's streams to close; before
        // it, an overdue deadline clamps to 0, so the poll returns at once and triggers the kill.
        int waitMs = -1;
        if (!timedOut) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        const int ready = ::poll(polled.data(), count, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        // A zero return only comes from the timeout, so the child is killed once and the loop
        // keeps reading what it already wrote.
        if (ready == 0 && !timedOut) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(polled[k].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file (0) or a read error closes that stream; the null check above then drops
            // it from the next poll set.
            if (n <= 0) {
                fds[which[k]]->reset();
                continue;
            }
            sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

Result<ProgramResult> runProgram(const ProgramRun& run) {
    // argv.front() is the program path handed to posix_spawn, so an empty argv cannot be run.
    if (run.argv.empty()) return fail("runProgram: no program given");
    auto out = makePipe();
    if (!out) return fail(out.error());
    auto err = makePipe();
    if (!err) return fail(err.error());

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, run.stdinPath.c_str(), O_RDONLY, 0);
    // With stdoutFd given, the out pipe is still made but its write end is never given to the
    // child.
    posix_spawn_file_actions_adddup2(&setup.actions, run.stdoutFd >= 0 ? run.stdoutFd : out->write.get(),
                                     STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
    // File actions run in the order added, so a relative stdinPath resolves against this process's
    // directory, not against cwd.
    if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, run.cwd.c_str());

    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Every signal goes back to its default disposition and the mask is emptied, whatever this
    // process has set.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv = run.argv;
    std::vector<char*> argvPtrs = pointers(argv);
    // When env is nullopt the empty list is built but not used; environ is passed instead.
    std::vector<std::string> env = run.env.value_or(std::vector<std::string>{});
    std::vector<char*> envPtrs = pointers(env);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attr, argvPtrs.data(),
                                 run.env ? envPtrs.data() : environ);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return fail(Error::system("posix_spawn", argv.front(), rc));
    // Without these resets, drain would never see end of file, because the parent would still hold
    // a writer.
    out->write.reset();
    err->write.reset();

    ProgramResult result;
    // Closing the unused read end makes drain watch only standard error.
    if (run.stdoutFd >= 0) out->read.reset();
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    drain({&out->read, &err->read}, {&result.out, &result.err}, pid, deadline, result.timedOut);

    // A child that closed its streams may still be running: wait for it up
    // to the same deadline.
    int status = 0;
    // If drain already killed the child, waitpid blocks; otherwise it polls with WNOHANG every 5
    // ms until the same deadline, kills there, and blocks on the next pass.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return fail(Error::system("waitpid", errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            continue;
        }
        ::usleep(5000);
    }
    // exitCode stays -1 when a signal ended the child.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The fields left out keep their defaults: stdoutFd -1 (captured) and a 60-second timeout.
Result<ProgramResult> runProgram(std::vector<std::string> argv, std::optional<std::vector<std::string>> env,
                                 std::string stdinPath, std::string cwd) {
    return runProgram(ProgramRun{
        .argv = std::move(argv), .env = std::move(env), .stdinPath = std::move(stdinPath), .cwd = std::move(cwd)});
}

}  // namespace vexa::test
