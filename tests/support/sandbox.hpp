// A throwaway view of the machine for every test that works at system scope.
//
// Each run forks a child that enters a private mount namespace
// (unshare(CLONE_NEWNS), then "/" made recursively private) and mounts:
//   - an overlay over /usr/local/share/ca-certificates, /etc/ssl/certs and
//     /var/lib (and, on request, over /etc as a whole and further directories):
//     the real files stay visible, every write lands in an upper layer inside
//     the sandbox's temporary directory;
//   - an empty tmpfs over /etc/ca-certificates/update.d, so distribution hooks
//     (such as a Java keystore hook) do not run, unless asked to keep them;
//   - the requested bind mounts (a stand-in utility over the real one) and
//     hidden paths (an empty tmpfs over a directory, /dev/null over a file).
// The child then runs a function or a program; its standard output and error
// are captured for the parent. The namespace ends with the child, so nothing
// reaches the machine's real trust store. The upper layers belong to the
// Sandbox object: later runs of the same object see what earlier runs wrote
// (an install followed by a cleanup), a new Sandbox starts clean, and the
// destructor removes everything.
//
// Only root can do this; start every such test with VEXA_REQUIRE_ROOT().
//
//   TEST(Store, InstallsAtSystemScope) {
//       VEXA_REQUIRE_ROOT();
//       auto box = vexa::test::Sandbox::create({.overlays = {"/usr/sbin"}});
//       ASSERT_TRUE(box) << box.error().text();
//       // Inside a function: gtest assertions work; any failure makes the run fail
//       // and its message is in the captured output.
//       auto r = box->run([] {
//           EXPECT_TRUE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"));
//       });
//       EXPECT_TRUE(r.passed()) << r.report();
//       // Or a program:
//       auto p = box->runProgram({.argv = {VEXA_BINARY, "install", "--scope", "system"}});
//       EXPECT_EQ(p.exitCode, 0) << p.report();
//       // What the runs wrote under /var/lib, seen from outside:
//       std::string lib = box->upperDir("/var/lib");
//   }
//
// A stand-in utility: write it into box->scratch() (root-owned, mode 0755,
// outside every overlay), then box->bind(scratch + "/fake", "/usr/sbin/update-ca-certificates");
// the target must exist. To make a utility vanish: {.hidden = {"/usr/sbin/update-ca-certificates"}}
// (a file is replaced by /dev/null: it still exists, but is no longer a regular
// file). To make it absent altogether, overlay its directory
// ({.overlays = {"/usr/sbin"}}) and delete it inside the run, or hide the directory.
// To add files where none may be written on the real machine (/etc/pki, a user,
// a sudoers rule), overlay the directory ({.overlayEtc = true}, {.overlays = {"/usr/bin"}}).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// Skips the current test unless it can create a private mount namespace.
#define VEXA_REQUIRE_ROOT()                                                               \
    do {                                                                                  \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace"; \
    } while (false)

namespace vexa::test {

struct SandboxOptions {
    // Overlay /etc as a whole, below the default overlays.
    bool overlayEtc = false;
    // Leave /etc/ca-certificates/update.d as the machine has it, so the
    // distribution's hooks run (they write under /etc and /var/lib: overlay
    // /etc too).
    bool keepHooks = false;
    // Further directories (absolute, existing) to overlay, after the defaults.
    std::vector<std::string> overlays{};
    // {source, target}: the target (an existing file or directory) shows the source.
    std::vector<std::pair<std::string, std::string>> binds{};
    // Existing paths to hide: a directory gets an empty tmpfs, anything else /dev/null.
    std::vector<std::string> hidden{};
    // Switch to this user and group after mounting (supplementary groups dropped).
    struct User {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> runAs{};
};

// A program run inside the sandbox.
struct SandboxProgram {
    std::vector<std::string> argv{};  // argv[0]: the absolute path of the program
    // "NAME=value" entries replacing the environment; nullopt inherits this process's.
    std::optional<std::vector<std::string>> env{};
    std::string stdinPath = "/dev/null";
    std::string cwd{};  // empty keeps the working directory
    std::chrono::milliseconds timeout{300'000};
};

struct SandboxResult {
    std::string out{};         // the child's standard output
    std::string err{};         // the child's standard error
    int exitCode = -1;         // -1 when a signal ended the child
    int signal = 0;            // the signal that ended the child, else 0
    bool timedOut = false;     // killed at the time limit
    std::string setupError{};  // the namespace, a mount or the start failed; nothing ran

    // Set up, finished in time, exit status 0 (for a function: no test failure inside).
    bool passed() const noexcept { return setupError.empty() && !timedOut && exitCode == 0; }
    // Everything above as text, for a failure message.
    std::string report() const;
};

class Sandbox {
public:
    // Creates the temporary directory with the layers; mounts nothing yet.
    static Result<Sandbox> create(SandboxOptions options = {});

    Sandbox(Sandbox&& other) noexcept;
    Sandbox& operator=(Sandbox&&) = delete;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // Adds a bind mount or a hidden path for later runs (a stand-in written into
    // scratch() after creation, for example).
    void bind(std::string source, std::string target);
    void hide(std::string path);

    // Runs `body` in a forked child inside the namespace. The run fails when
    // the body records a gtest failure (the message goes to the captured
    // output) or does not return in time.
    SandboxResult run(const std::function<void()>& body,
                      std::chrono::milliseconds timeout = std::chrono::minutes(5)) const;

    // Runs a program inside the namespace.
    SandboxResult runProgram(const SandboxProgram& program) const;

    // Where writes to an overlaid directory ("/var/lib") land, seen from outside.
    std::string upperDir(std::string_view mounted) const;

    // A root-owned directory (0755) outside every overlay, removed with the sandbox.
    const std::string& scratch() const noexcept { return scratch_; }

private:
    Sandbox(std::string root, SandboxOptions options, std::vector<std::string> overlays);
    // Runs in the forked child: enters the namespace and mounts; returns an error text or "".
    std::string enter() const;
    int prepareChild(const std::string& stdinPath, const std::string& cwd) const;
    SandboxResult finish(pid_t pid, std::chrono::milliseconds timeout) const;

    std::string root_;
    std::string scratch_;
    SandboxOptions options_;
    std::vector<std::string> overlays_;  // mounted paths, in mount order; layer i belongs to overlays_[i]
};

// From the next run on, update-ca-certificates builds the bundle from the
// local and managed certificates alone (an empty /etc/ca-certificates.conf,
// written into scratch(), bound over the real one): a refresh takes a
// fraction of a second instead of seconds. The first run of the utility
// drops the distribution's certificates from the bundle; a test that
// compares snapshots across runs lets the utility run once before it starts.
void onlyLocalCertificates(Sandbox& box);

}  // namespace vexa::test
