/*
 * Starts a program named by an absolute path through posix_spawn, with only childEnvironment as
 * its environment, "/" as its working directory and no descriptor above standard error, then waits
 * for it. runUtility sends the standard streams to /dev/null, puts the child in a process group of
 * its own and waits on a pidfd until the limit; on timeout or a failed wait it kills the whole
 * group. runInteractive leaves standard input and output to the caller and waits with no limit.
 * Both turn the wait status into a Status through exitOutcome, where only exit status 0 counts as
 * success.
 */
#include "store/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/path.hpp"
#include "core/unique_fd.hpp"

namespace vexa {
namespace {

// nullDevice is the unattended mode: /dev/null streams and a new process group. interactive keeps
// the caller's standard input and output.
enum class Streams { nullDevice, interactive };

// Owns the actions for the whole of spawn, so they are destroyed on every early return. Copying is
// deleted because a copy would be destroyed a second time.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Every step of the setup reports an errno; the first non-zero one wins.
int prepareActions(FileActions& actions, Streams streams) {
    int rc = 0;
    auto step = [&rc](int result) {
        if (rc == 0) rc = result;
    };
    if (streams == Streams::nullDevice) {
        step(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        step(::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        step(::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO));
    } else {
        // In interactive mode the child's standard error goes wherever its standard output goes.
        step(::posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO));
    }
    // Descriptors the installer holds open, other than 0 to 2, do not reach the child.
    step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
    step(::posix_spawn_file_actions_addchdir_np(actions.get(), "/"));
    return rc;
}

// Signals start unblocked and with default handling, whatever the installer
// inherited; an unattended utility gets a process group of its own.
int prepareAttributes(SpawnAttributes& attr, Streams streams) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // With SETPGROUP and a group id of 0, the child's pid becomes its group id, so kill(-pid) in
    // killGroup reaches it and everything it started.
    if (streams == Streams::nullDevice) flags |= POSIX_SPAWN_SETPGROUP;
    int rc = ::posix_spawnattr_setflags(attr.get(), flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
    if (rc == 0 && streams == Streams::nullDevice) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
    return rc;
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, Streams streams) {
    if (!isAbsolute(program)) return fail("could not start " + program + ": not an absolute path");

    FileActions actions;
    SpawnAttributes attr;
    if (int rc = prepareActions(actions, streams); rc != 0) return failSystem("could not start", program, rc);
    if (int rc = prepareAttributes(attr, streams); rc != 0) return failSystem("could not start", program, rc);

    std::vector<char*> argv;
    // The two extra slots are for argv[0], which is the program path itself, and the terminating
    // null.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Value-initialisation leaves the last slot null, which ends the list; nothing of the
    // installer's own environment is passed on.
    std::array<char*, childEnvironment.size() + 1> envp{};
    for (std::size_t i = 0; i < childEnvironment.size(); ++i) envp[i] = const_cast<char*>(childEnvironment[i].data());

    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()); rc != 0) {
        return failSystem("could not start", program, rc);
    }
    return pid;
}

// Waits for the child and returns its wait status.
Result<int> reap(pid_t pid) {
    int status = 0;
    // A signal that interrupts the wait does not end it; only other errors are reported.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return failSystem("waitpid", std::to_string(pid), errno);
    }
    return status;
}

Status exitOutcome(const Result<int>& reaped) {
    if (!reaped) return fail(reaped.error());
    const int status = *reaped;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return fail("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return fail("killed by signal " + std::to_string(WTERMSIG(status)));
    return fail("ended abnormally");
}

// Kills the utility's whole process group and reaps the utility.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // The wait status is dropped because every caller already returns its own error.
    static_cast<void>(reap(pid));
}

// Waits on a pidfd so the limit needs neither a signal handler nor a thread.
Status waitWithLimit(pid_t pid, std::chrono::seconds limit) {
    // A pidfd becomes readable once the child exits, so poll can wait with a timeout. If it cannot
    // be opened, the child is killed so that no unattended process is left running.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int error = errno;
        killGroup(pid);
        return failSystem("pidfd_open", std::to_string(pid), error);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounding up matters: with 0.4 ms left, the poll waits 1 ms instead of 0 and does not
        // spin. Once the deadline has passed, the count is zero or less and the group is killed.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            killGroup(pid);
            return fail("killed after the " + std::to_string(limit.count()) + " s time limit");
        }
        pollfd ready{pidfd.get(), POLLIN, 0};
        // poll takes an int of milliseconds, so a very long limit is clamped to INT_MAX; the loop
        // then recomputes what remains.
        const int rc = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(remaining.count(), INT_MAX)));
        // A return of 0 (timeout) or EINTR goes round again and re-checks the deadline; only
        // readiness leaves the loop.
        if (rc > 0) break;
        if (rc < 0 && errno != EINTR) {
            const int error = errno;
            killGroup(pid);
            return failSystem("poll", "pidfd", error);
        }
    }
    // The child has exited by now, so waitpid returns at once.
    return exitOutcome(reap(pid));
}

}  // namespace

Status runUtility(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
    Result<pid_t> pid = spawn(program, args, Streams::nullDevice);
    if (!pid) return fail(std::move(pid.error()));
    return waitWithLimit(*pid, limit);
}

Status runInteractive(const std::string& program, const std::vector<std::string>& args) {
    Result<pid_t> pid = spawn(program, args, Streams::interactive);
    if (!pid) return fail(std::move(pid.error()));
    // There is no time limit here, and the child stays in the caller's process group.
    return exitOutcome(reap(*pid));
}

}  // namespace vexa
