#include "process/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill and sigaction are POSIX, not <csignal>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/path.hpp"
#include "base/stop_signals.hpp"
#include "base/unique_fd.hpp"
#include "fs/retry.hpp"

namespace vexa {
namespace {

enum class Streams { nullDevice, interactive };

// Everything the child needs, prepared before fork: between fork and exec
// the child calls only async-signal-safe functions.
struct Launch {
    std::vector<char*> argv;
    std::array<char*, childEnvironment.size() + 1> envp{};
};

// In the child: the settings every started program gets, then the exec.
// Signals start unblocked and with default handling, whatever the installer
// set up; an unattended utility gets a process group of its own, the null
// device for its output streams and, for standard input, `input` when it is
// an open descriptor and the null device otherwise; every descriptor beyond
// the three standard ones is closed on exec. The checked descriptor is executed where the kernel
// can (execveat with AT_EMPTY_PATH). A script cannot be run that way from a
// close-on-exec descriptor (its interpreter would have to open it by a name
// that is gone by then), so the kernel reports ENOENT and the script is run
// by its path. On failure the errno goes to the parent through `report`.
[[noreturn]] void becomeChild(const char* program, int programFd, const Launch& launch, Streams streams, int input,
                              int report) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);

    int error = 0;
    const auto step = [&error](bool ok) {
        if (!ok && error == 0) error = errno;
    };
    if (streams == Streams::nullDevice) {
        step(::setpgid(0, 0) == 0);
        const int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        step(in >= 0 && out >= 0);
        step(::dup2(in, STDIN_FILENO) >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0);
        // dup2 onto itself keeps close-on-exec, which the input file has.
        if (in == STDIN_FILENO) step(::fcntl(STDIN_FILENO, F_SETFD, 0) == 0);
    } else {
        step(::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0);
    }
    step(::chdir("/") == 0);
    step(::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0);
    if (error == 0) {
        if (programFd >= 0) {
            ::syscall(SYS_execveat, programFd, "", launch.argv.data(), launch.envp.data(), AT_EMPTY_PATH);
        }
        if (programFd < 0 || errno == ENOENT) ::execve(program, launch.argv.data(), launch.envp.data());
        error = errno;
    }
    const ssize_t written = ::write(report, &error, sizeof error);
    static_cast<void>(written);
    ::_exit(127);
}

Result<int> reap(pid_t pid);

// The standard input of an unattended utility: `input` in an unnamed file
// in memory, positioned at its start. A file rather than a pipe, so this
// process never blocks writing to a child that does not read, and the time
// limit bounds the whole run.
Result<UniqueFd> inputFile(std::string_view input, const std::string& program) {
    UniqueFd file(::memfd_create("vexa-utility-input", MFD_CLOEXEC));
    if (!file) return failSystem("could not start", program, errno);
    if (Status written = fs::writeAll(file.get(), asBytes(input), program); !written) {
        return fail(written.error());
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return failSystem("could not start", program, errno);
    return file;
}

Result<pid_t> spawn(const std::string& program, int programFd, const std::vector<std::string>& args, Streams streams,
                    int input = -1) {
    if (!isAbsolute(program)) return fail("could not start " + program + ": not an absolute path");

    Launch launch;
    launch.argv.reserve(args.size() + 2);
    launch.argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) launch.argv.push_back(const_cast<char*>(arg.c_str()));
    launch.argv.push_back(nullptr);
    for (std::size_t i = 0; i < childEnvironment.size(); ++i) {
        launch.envp[i] = const_cast<char*>(childEnvironment[i].data());
    }

    // The child reports a failure to start through this pipe; a successful
    // exec closes it unseen.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failSystem("could not start", program, errno);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    // EAGAIN from fork means a process limit was met for the moment.
    const pid_t pid = fs::retry([] { return ::fork(); });
    if (pid < 0) return failSystem("could not start", program, errno);
    if (pid == 0) becomeChild(program.c_str(), programFd, launch, streams, input, writeEnd.get());

    // Also from this side, so the group exists before anyone signals it.
    if (streams == Streams::nullDevice) ::setpgid(pid, pid);
    writeEnd.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(readEnd.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        static_cast<void>(reap(pid));
        return failSystem("could not start", program, error);
    }
    return pid;
}

// Waits for the child and returns its wait status.
Result<int> reap(pid_t pid) {
    int status = 0;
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
    static_cast<void>(reap(pid));
}

// Waits on a pidfd so the limit needs neither a signal handler nor a thread.
Status waitWithLimit(pid_t pid, std::chrono::milliseconds limit) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int error = errno;
        killGroup(pid);
        return failSystem("pidfd_open", std::to_string(pid), error);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            killGroup(pid);
            return fail(timeLimitMessage(limit));
        }
        pollfd ready{pidfd.get(), POLLIN, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(remaining.count(), INT_MAX)));
        if (rc > 0) break;
        // EAGAIN: the kernel could not allocate for the wait this time; the
        // deadline still bounds the retries.
        if (rc < 0 && errno != EINTR && errno != EAGAIN) {
            const int error = errno;
            killGroup(pid);
            return failSystem("poll", "pidfd", error);
        }
    }
    return exitOutcome(reap(pid));
}

// Waits for an interactive child, passing every stop signal that reaches
// this process on to it: the child is in the terminal's process group, but a
// signal sent to this process alone would otherwise never reach it.
Status waitForwarding(pid_t pid) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return exitOutcome(reap(pid));
    for (;;) {
        std::array<pollfd, 2> ready{{{pidfd.get(), POLLIN, 0}, {stopWakeDescriptor(), POLLIN, 0}}};
        const int rc = ::poll(ready.data(), ready[1].fd >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno != EINTR && errno != EAGAIN) break;
        if (rc > 0 && (ready[0].revents & POLLIN) != 0) break;
        while (const auto signal = takeWokenSignal()) ::kill(pid, *signal);
    }
    return exitOutcome(reap(pid));
}

}  // namespace

std::string timeLimitMessage(std::chrono::milliseconds limit) {
    const bool seconds = limit.count() % 1000 == 0;
    return "killed after the " + std::to_string(seconds ? limit.count() / 1000 : limit.count()) +
           (seconds ? " s" : " ms") + " time limit";
}

Status runUtility(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    Result<pid_t> pid = spawn(program, -1, args, Streams::nullDevice);
    if (!pid) return fail(pid.error());
    return waitWithLimit(*pid, limit);
}

Status runUtility(const fs::Executable& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                  std::string_view input) {
    UniqueFd in;
    if (!input.empty()) {
        Result<UniqueFd> file = inputFile(input, program.path);
        if (!file) return fail(file.error());
        in = std::move(*file);
    }
    Result<pid_t> pid = spawn(program.path, program.fd.get(), args, Streams::nullDevice, in.get());
    if (!pid) return fail(pid.error());
    return waitWithLimit(*pid, limit);
}

Status runInteractive(const std::string& program, const std::vector<std::string>& args) {
    Result<pid_t> pid = spawn(program, -1, args, Streams::interactive);
    if (!pid) return fail(pid.error());
    return waitForwarding(*pid);
}

Status runInteractive(const fs::Executable& program, const std::vector<std::string>& args) {
    Result<pid_t> pid = spawn(program.path, program.fd.get(), args, Streams::interactive);
    if (!pid) return fail(pid.error());
    return waitForwarding(*pid);
}

}  // namespace vexa
