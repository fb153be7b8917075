/*
 * Gives a test a throwaway temporary root and runs a function or program in a forked child inside
 * a private mount namespace. There, each overlaid path is covered by an overlayfs whose writes
 * land under the root. The hooks directory is emptied by a tmpfs unless kept, then binds are
 * applied and hidden paths masked. The child's standard streams go to files under the root, and it
 * may switch user before the body runs. The parent waits on a pidfd up to a timeout, then reads
 * those files back. Failures before the body or exec are written to a setup-error file and
 * signalled with exit status 127. The root is removed when the Sandbox is destroyed.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/unique_fd.hpp"

extern char** environ;

namespace vexa::test {
namespace {

// Covered with an empty tmpfs in enter() unless keepHooks is set.
constexpr std::string_view hooksDirectory = "/etc/ca-certificates/update.d";
// Only on this status does finish read setup-error; a program that itself exits with 127 gives an
// empty setupError, since both clearOutputs and prepareChild truncate that file.
constexpr int setupFailedStatus = 127;

// These come after /etc (when overlayEtc) and before the caller's own; the position in overlays_
// is the layer directory number.
const std::vector<std::string>& defaultOverlays() {
    static const std::vector<std::string> paths = {"/usr/local/share/ca-certificates", "/etc/ssl/certs", "/var/lib"};
    return paths;
}

std::string describeErrno(std::string_view what, std::string_view path) {
    return std::string(what) + " " + std::string(path) + ": " + std::strerror(errno);
}

// A file that cannot be opened yields an empty string.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// For example, layer(root, 2, "upper") gives root + "/layers/2/upper"; an empty part leaves a
// trailing slash, used only in an error text.
std::string layer(const std::string& root, std::size_t index, std::string_view part) {
    return root + "/layers/" + std::to_string(index) + "/" + std::string(part);
}

// Failed test parts of the running test, so a forked body can tell whether it added any.
int failedParts() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 0;
    int failed = 0;
    for (int i = 0; i < info->result()->total_part_count(); ++i) {
        if (info->result()->GetTestPartResult(i).failed()) ++failed;
    }
    return failed;
}

// The target descriptor does not inherit O_CLOEXEC from dup2, so it survives exec while the
// temporary one is closed here; an empty string means success.
std::string redirect(int target, const std::string& path, int flags) {
    const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) return describeErrno("open", path);
    if (::dup2(fd.get(), target) < 0) return describeErrno("dup2", path);
    return {};
}

// _exit skips destructors and atexit handlers, which in a forked child belong to the parent's copy
// of the state.
[[noreturn]] void setupFailed(int errorFd, const std::string& problem) {
    const ssize_t ignored = ::write(errorFd, problem.data(), problem.size());
    static_cast<void>(ignored);
    ::_exit(setupFailedStatus);
}

// Empties the capture files before a run, so a run that fails early shows no stale output.
void clearOutputs(const std::string& root) {
    for (const char* name : {"/out", "/err", "/setup-error"}) {
        const UniqueFd fd(::open((root + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
}

SandboxResult setupFailure(std::string problem) {
    SandboxResult result;
    result.setupError = std::move(problem);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (std::string& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string SandboxResult::report() const {
    std::string text;
    if (!setupError.empty()) text += "setup failed: " + setupError + "\n";
    if (timedOut) text += "killed at the time limit\n";
    if (signal != 0) text += "ended by signal " + std::to_string(signal) + "\n";
    if (exitCode >= 0) text += "exit status " + std::to_string(exitCode) + "\n";
    text += "--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
    return text;
}

// mkdtemp creates the directory with mode 0700; chmod to 0755 lets other users reach the scratch
// directory under it, as a user switched to by runAs must.
Result<Sandbox> Sandbox::create(SandboxOptions options) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexa-sandbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::system("mkdtemp", pattern, errno));
    std::string root = pattern;
    if (::chmod(root.c_str(), 0755) != 0) return fail(Error::system("chmod", root, errno));

    std::vector<std::string> overlays;
    if (options.overlayEtc) overlays.emplace_back("/etc");
    overlays.insert(overlays.end(), defaultOverlays().begin(), defaultOverlays().end());
    overlays.insert(overlays.end(), options.overlays.begin(), options.overlays.end());

    // The box exists before the directories are made, so a failing mkdir returns through its
    // destructor, which removes the root.
    Sandbox box(root, std::move(options), std::move(overlays));
    std::error_code ec;
    for (std::size_t i = 0; i < box.overlays_.size(); ++i) {
        std::filesystem::create_directories(layer(root, i, "upper"), ec);
        if (!ec) std::filesystem::create_directories(layer(root, i, "work"), ec);
        if (ec) return fail(Error::system("mkdir", layer(root, i, ""), ec.value()));
    }
    // The chmod sets 0755 exactly, whatever the umask took away from mkdir's mode.
    if (::mkdir(box.scratch_.c_str(), 0755) != 0 || ::chmod(box.scratch_.c_str(), 0755) != 0) {
        return fail(Error::system("mkdir", box.scratch_, errno));
    }
    return box;
}

Sandbox::Sandbox(std::string root, SandboxOptions options, std::vector<std::string> overlays)
    : root_(std::move(root)),
      scratch_(root_ + "/scratch"),
      options_(std::move(options)),
      overlays_(std::move(overlays)) {}

// Exchanging root_ leaves the moved-from object with an empty root, so its destructor removes
// nothing.
Sandbox::Sandbox(Sandbox&& other) noexcept
    : root_(std::exchange(other.root_, {})),
      scratch_(std::move(other.scratch_)),
      options_(std::move(other.options_)),
      overlays_(std::move(other.overlays_)) {}

Sandbox::~Sandbox() {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// bind and hide only change options_; they take effect in the child of the next run.
void Sandbox::bind(std::string source, std::string target) {
    options_.binds.emplace_back(std::move(source), std::move(target));
}

void Sandbox::hide(std::string path) { options_.hidden.push_back(std::move(path)); }

// The argument must equal the overlaid path string exactly (for example "/etc/ssl/certs" with no
// trailing slash); an empty result means that path is not overlaid.
std::string Sandbox::upperDir(std::string_view mounted) const {
    for (std::size_t i = 0; i < overlays_.size(); ++i) {
        if (overlays_[i] == mounted) return layer(root_, i, "upper");
    }
    return {};
}

// Called only in the forked child. Making "/" recursively private keeps the mounts below from
// propagating out of the new namespace. The order matters: the overlays come first, so the hooks
// tmpfs, the binds and the hidden paths are mounted on top of them.
std::string Sandbox::enter() const {
    if (::unshare(CLONE_NEWNS) != 0) return describeErrno("unshare", "CLONE_NEWNS");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return describeErrno("make private", "/");

    for (std::size_t i = 0; i < overlays_.size(); ++i) {
        const std::string& target = overlays_[i];
        const std::string data =
            "lowerdir=" + target + ",upperdir=" + layer(root_, i, "upper") + ",workdir=" + layer(root_, i, "work");
        // The lower directory is the path itself, so the child sees the host's content while its
        // writes go to that layer's upper directory.
        if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
            return describeErrno("mount overlay on", target);
        }
    }
    struct stat status {};
    const std::string hooks(hooksDirectory);
    if (!options_.keepHooks && ::stat(hooks.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        ::mount("tmpfs", hooks.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return describeErrno("mount tmpfs on", hooks);
    }
    for (const auto& [source, target] : options_.binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return describeErrno("bind " + source + " on", target);
        }
    }
    for (const std::string& target : options_.hidden) {
        if (::stat(target.c_str(), &status) != 0) return describeErrno("hide", target);
        const bool directory = S_ISDIR(status.st_mode);
        // A directory is replaced by an empty tmpfs and a file by /dev/null; a path that does not
        // exist fails the setup.
        const int rc = directory ? ::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755")
                                 : ::mount("/dev/null", target.c_str(), nullptr, MS_BIND, nullptr);
        if (rc != 0) return describeErrno("hide", target);
    }
    return {};
}

// In the forked child: its own process group, the namespace, the standard
// streams (output captured under the sandbox root), the working directory
// and the user to run as. Any failure ends the child with the reason written
// for the parent; otherwise returns the descriptor that later failures use.
int Sandbox::prepareChild(const std::string& stdinPath, const std::string& cwd) const {
    ::setpgid(0, 0);
    // Opened before the namespace and user change, so the reason can still be written after them.
    const int errorFd = ::open((root_ + "/setup-error").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string problem = enter();
    if (problem.empty()) problem = redirect(STDIN_FILENO, stdinPath, O_RDONLY);
    if (problem.empty()) problem = redirect(STDOUT_FILENO, root_ + "/out", O_WRONLY | O_CREAT | O_TRUNC);
    if (problem.empty()) problem = redirect(STDERR_FILENO, root_ + "/err", O_WRONLY | O_CREAT | O_TRUNC);
    if (problem.empty() && !cwd.empty() && ::chdir(cwd.c_str()) != 0) problem = describeErrno("chdir", cwd);
    // setgroups and setgid come before setuid, because after setuid the process may no longer
    // change its groups.
    if (problem.empty() && options_.runAs &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options_.runAs->gid) != 0 || ::setuid(options_.runAs->uid) != 0)) {
        problem = describeErrno("switch user to", std::to_string(options_.runAs->uid));
    }
    if (!problem.empty()) setupFailed(errorFd, problem);
    return errorFd;
}

SandboxResult Sandbox::run(const std::function<void()>& body, std::chrono::milliseconds timeout) const {
    clearOutputs(root_);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return setupFailure(describeErrno("fork", ""));
    if (pid == 0) {
        prepareChild("/dev/null", "");
        // The child's std::cout already writes to the captured out file, because prepareChild
        // replaced descriptor 1.
        const int failedBefore = failedParts();
        bool threw = false;
        try {
            body();
        } catch (const std::exception& e) {
            std::cout << "exception: " << e.what() << std::endl;
            threw = true;
        } catch (...) {
            std::cout << "unknown exception" << std::endl;
            threw = true;
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(threw || failedParts() > failedBefore ? 1 : 0);
    }
    return finish(pid, timeout);
}

SandboxResult Sandbox::runProgram(const SandboxProgram& program) const {
    if (program.argv.empty()) return setupFailure("no program given");
    std::vector<std::string> argv = program.argv;
    std::vector<std::string> env = program.env.value_or(std::vector<std::string>{});
    // Both pointer arrays are built before fork and point into argv and env, which the child
    // inherits.
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(env);

    clearOutputs(root_);
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return setupFailure(describeErrno("fork", ""));
    if (pid == 0) {
        const int errorFd = prepareChild(program.stdinPath, program.cwd);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argvPointers[0], argvPointers.data(), program.env ? envPointers.data() : environ);
        // Only reached when execve failed.
        setupFailed(errorFd, describeErrno("execve", argv[0]));
    }
    return finish(pid, program.timeout);
}

SandboxResult Sandbox::finish(pid_t pid, std::chrono::milliseconds timeout) const {
    SandboxResult result;
    // The pidfd becomes readable when the child exits; if pidfd_open fails, the loop is skipped
    // and waitpid below waits with no limit.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pidfd) {
        // Rounding up keeps a small remainder such as 0.4 ms as a 1 ms poll rather than an early
        // timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd ready{pidfd.get(), POLLIN, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A positive result means the child exited; an error other than EINTR stops waiting and
        // falls through to waitpid.
        if (rc > 0 || (rc < 0 && errno != EINTR)) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.setupError = describeErrno("waitpid", std::to_string(pid));
            return result;
        }
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readWhole(root_ + "/out");
    result.err = readWhole(root_ + "/err");
    if (result.exitCode == setupFailedStatus) result.setupError = readWhole(root_ + "/setup-error");
    return result;
}

void onlyLocalCertificates(Sandbox& box) {
    // The empty file in scratch is bound over the host's configuration on the next run; enter
    // applies binds after the overlays, so the bind lands on top of the /etc overlay.
    const std::string conf = box.scratch() + "/ca-certificates.conf";
    // The temporary stream creates or truncates the file and closes it at the end of the
    // statement.
    std::ofstream{conf, std::ios::trunc};
    box.bind(conf, "/etc/ca-certificates.conf");
}

}  // namespace vexa::test
