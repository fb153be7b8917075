/*
 * Tests for nativeCommand and runHooks: which executables they agree to run, how failures and time
 * limits are reported, what arguments and environment reach the child, and in which order the
 * hooks of a directory run. The NativeUtility fixture writes shell scripts with a chosen owner and
 * mode into a fresh temporary directory, so it needs root. The NativeHooks tests run inside a
 * Sandbox that overlays /etc, so the hook files and the log under /var/lib disappear with it.
 * Results are compared as text through outcome, where success reads "ok".
 */
#include "store/native.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::outcome;
using test::readText;
using test::writeText;

// Stand-in utilities in a temporary tree; root is needed for a root-owned one.
class NativeUtility : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body too; chown to uid 0 or to another uid needs an
        // effective uid of 0.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a utility must be root-owned to run";
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vexa-native-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // dir_ stays empty when SetUp skipped, so TearDown then removes nothing.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // Writes "#!/bin/sh" plus body, creating missing parents such as "open" or "sbin". It then
    // sets the owner (group 0) and the exact mode, so the umask in force at creation does not
    // decide the mode. It uses EXPECT rather than ASSERT because ASSERT cannot return from a
    // function that returns a value.
    std::string utility(const std::string& name, const std::string& body, mode_t mode = 0755, uid_t owner = 0) const {
        const std::string path = at(name);
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is flushed and closed at the end of this statement, before chown
        // and chmod touch the file.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string dir_;
};

// Symlinks are judged by their target. Group- or other-writable modes and a non-root owner give
// CUSTODY_INVALID without a path. A missing path, a directory, a dangling link and a device give
// UNAVAILABLE with the path and the unavailable flag. A root-owned 0644 file passes custody but
// fails at exec, and it is named by its base name.
TEST_F(NativeUtility, OnlyARootOwnedRegularFileClosedToOthersRuns) {
    const std::string good = utility("good", "exit 0");
    const std::string foreign = utility("foreign", "exit 0", 0755, 12345);
    ASSERT_EQ(::mkdir(at("open").c_str(), 0777), 0);
    // mkdir's mode is masked by the umask, so 0777 has to be set again explicitly.
    ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
    fs::create_symlink(good, at("link-good"));
    fs::create_symlink(foreign, at("link-foreign"));
    // The target at("absent") is never created, so this link dangles.
    fs::create_symlink(at("absent"), at("link-dangling"));

    struct Case {
        std::string path;
        std::string expected;
        bool unavailable = false;
    };
    const Case cases[] = {
        {good, "ok"},
        {at("link-good"), "ok"},
        // Only the file counts, not the directories above it.
        {utility("open/tool", "exit 0"), "ok"},
        {utility("group", "exit 0", 0775), "NATIVE_UTILITY_CUSTODY_INVALID"},
        {utility("other", "exit 0", 0757), "NATIVE_UTILITY_CUSTODY_INVALID"},
        {foreign, "NATIVE_UTILITY_CUSTODY_INVALID"},
        {at("link-foreign"), "NATIVE_UTILITY_CUSTODY_INVALID"},
        {at("absent"), "NATIVE_UTILITY_UNAVAILABLE: " + at("absent"), true},
        {at("dir"), "NATIVE_UTILITY_UNAVAILABLE: " + at("dir"), true},
        {at("link-dangling"), "NATIVE_UTILITY_UNAVAILABLE: " + at("link-dangling"), true},
        {"/dev/null", "NATIVE_UTILITY_UNAVAILABLE: /dev/null", true},
        {utility("plain", "exit 0", 0644),
         "NATIVE_UTILITY_FAILED: plain: could not start " + at("plain") + ": Permission denied"},
    };
    for (const Case& c : cases) {
        const Status status = nativeCommand(c.path, {});
        EXPECT_EQ(outcome(status), c.expected) << c.path;
        // The !status guard keeps error() from being called on a success; each case expects the
        // unavailable flag to match its row.
        EXPECT_EQ(!status && status.error().isUnavailable(), c.unavailable) << c.path;
    }
}

// The script's stdout and stderr chatter must not leak into the error text. The message names only
// the base name, and the cause keeps the bare exit status.
TEST_F(NativeUtility, FailuresNameTheUtilityAndKeepTheCause) {
    const std::string failing = utility("sbin/update-ca-certificates", "echo noise; echo more >&2; exit 1");
    const Status status = nativeCommand(failing, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "NATIVE_UTILITY_FAILED: update-ca-certificates: exit status 1");
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->text(), "exit status 1");
    EXPECT_FALSE(status.error().isUnavailable());

    const std::string hanging = utility("bin/hang", "sleep 60");
    // With a 100 ms limit, sleep 60 is killed, and the message states the limit in milliseconds.
    const Status timed = nativeCommand(hanging, {}, std::chrono::milliseconds(100));
    EXPECT_EQ(outcome(timed), "NATIVE_UTILITY_FAILED: hang: killed after the 100 ms time limit");
}

TEST_F(NativeUtility, ArgumentsReachTheUtility) {
    // The script writes $0 and each argument, each followed by "|", into the args file. $0 is the
    // script path, so an empty argument list leaves just "path|".
    const std::string trust = utility("bin/update-ca-trust", "printf '%s|' \"$0\" \"$@\" > " + at("args"));
    ASSERT_EQ(outcome(nativeCommand(trust, {"extract"})), "ok");
    EXPECT_EQ(readText(at("args")), trust + "|extract|");
    ASSERT_EQ(outcome(nativeCommand(trust, {})), "ok");
    EXPECT_EQ(readText(at("args")), trust + "|");
}

// The hooks of a directory, run in a private mount namespace where
// /etc/ca-certificates/update.d is an empty file system of its own and /etc
// and /var/lib are throwaway layers.
constexpr const char* hooksDir = "/etc/ca-certificates/update.d";
constexpr const char* hookLog = "/var/lib/vexa-hooks.log";
// Two removal lines, each starting with "-"; runHooks feeds this text to every hook on its
// standard input.
const std::string removals = "-/etc/ssl/certs/vexa-managed-aa.pem\n-/etc/ssl/certs/vexa-managed-bb.pem\n";

// A hook that appends its name and everything it reads to the log.
std::string recordingHook() { return "#!/bin/sh\n{ echo \"run ${0##*/}\"; cat; } >> " + std::string(hookLog) + "\n"; }

// Joins a hook name onto hooksDir; for example, hook("10-first") gives
// "/etc/ca-certificates/update.d/10-first".
std::string hook(const std::string& name) { return std::string(hooksDir) + "/" + name; }

TEST(NativeHooks, EachHookRunsOnceInNameOrderWithTheLines) {
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create({.overlayEtc = true});
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([&] {
        ::umask(022);
        // Written before 10-first, so a log that starts with 10-first shows that hooks run in name
        // order, not creation order.
        writeText(hook("20-second"), recordingHook(), 0755);
        writeText(hook("10-first"), recordingHook(), 0755);
        // Not hooks, as the distribution's own run of them sees it: a backup
        // name, a note nobody may execute, a directory.
        writeText(hook("10-first.dpkg-old"), "#!/bin/sh\nexit 1\n", 0755);
        // Mode 0644 gives no execute bit, so this file is skipped rather than run.
        writeText(hook("README"), "notes\n", 0644);
        fs::create_directory(hook("30-directory"));
        // The link's target is "/", a directory, so this entry counts as a directory and is
        // skipped.
        fs::create_symlink("/", hook("40-link-to-a-directory"));

        ASSERT_EQ(outcome(runHooks(hooksDir, removals)), "ok");
        // Each real hook runs once and gets the whole removals text on its input. Neither the
        // backup name nor the non-hooks add a line.
        EXPECT_EQ(readText(hookLog), "run 10-first\n" + removals + "run 20-second\n" + removals);

        // The same environment as the refresh utility, nothing inherited.
        writeText(hook("20-second"), "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > /var/lib/vexa-hook-env\n", 0755);
        // The expected environment lists exactly four variables, so this variable set in the test
        // process must not show up. It is unset again before the next check.
        ASSERT_EQ(::setenv("VEXA_TEST_INHERITED", "must not reach the hook", 1), 0);
        const Status told = runHooks(hooksDir, removals);
        ::unsetenv("VEXA_TEST_INHERITED");
        ASSERT_EQ(outcome(told), "ok");
        // The recording hook used tr to turn the NUL separators of /proc/<pid>/environ into
        // newlines.
        EXPECT_EQ(readText("/var/lib/vexa-hook-env"),
                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\nTERM=xterm\n");

        // No directory, no hooks.
        EXPECT_EQ(outcome(runHooks("/etc/ca-certificates/absent.d", removals)), "ok");
        // A missing parent directory, like a missing hook directory, counts as no hooks.
        EXPECT_EQ(outcome(runHooks("/etc/absent/update.d", removals)), "ok");
    });
    // Failures inside run happen in the sandboxed child; passed() and report() carry them back.
    EXPECT_TRUE(result.passed()) << result.report();
}

// Every case has a recording hook before the one under test ("10-before")
// and one after it ("90-after"): the first failure stops the hooks that
// follow, and a refused directory runs none.
TEST(NativeHooks, AFailingOrUnprovenHookFailsAndStopsTheRest) {
    VEXA_REQUIRE_ROOT();
    struct Case {
        std::string name;
        std::function<void()> arrange;  // puts "50-under-test" (or the directory) in its state
        std::string expected;
        std::string log;  // the hooks that ran
        // Most cases keep the shipped limit; the hanging case shortens it to 300 ms.
        std::chrono::milliseconds limit{utilityTimeLimit};
    };
    const std::string before = "run 10-before\n" + removals;
    // The expected logs: before means only 10-before ran, both means both ran, and "" means a
    // refused directory ran nothing.
    const std::string both = before + "run 90-after\n" + removals;
    const std::string underTest = hook("50-under-test");
    // Returns a lambda that copies body, mode and owner, so it still holds them when it is called
    // later inside the sandbox. The owner and the exact mode are set after the file is written.
    const auto script = [&](const std::string& body, mode_t mode = 0755, uid_t owner = 0) {
        return [=] {
            writeText(underTest, "#!/bin/sh\n" + body + "\n", mode);
            ASSERT_EQ(::chown(underTest.c_str(), owner, 0), 0);
            ASSERT_EQ(::chmod(underTest.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"succeeds", script("cat > /dev/null"), "ok", both},
        {"exits 3", script("exit 3"), "NATIVE_UTILITY_FAILED: 50-under-test: exit status 3", before},
        {"ignores its input and hangs", script("sleep 60"),
         "NATIVE_UTILITY_FAILED: 50-under-test: killed after the 300 ms time limit", before,
         std::chrono::milliseconds(300)},
        {"group-writable", script("exit 0", 0775), "NATIVE_UTILITY_CUSTODY_INVALID: " + underTest, before},
        {"owned by another user", script("exit 0", 0755, 12345), "NATIVE_UTILITY_CUSTODY_INVALID: " + underTest,
         before},
        {"a link to a foreign file",
         [&] {
             // The target lives outside the hooks directory and belongs to another uid; the error
             // names the link, not its target.
             writeText("/var/lib/foreign-hook", "#!/bin/sh\nexit 0\n", 0755);
             ASSERT_EQ(::chown("/var/lib/foreign-hook", 12345, 0), 0);
             fs::create_symlink("/var/lib/foreign-hook", underTest);
         },
         "NATIVE_UTILITY_CUSTODY_INVALID: " + underTest, before},
        {"a dangling link", [&] { fs::create_symlink("/var/lib/absent", underTest); },
         "NATIVE_UTILITY_UNAVAILABLE: " + underTest, before},
        {"directory writable by others", [&] { ASSERT_EQ(::chmod(hooksDir, 0777), 0); },
         std::string("NATIVE_UTILITY_CUSTODY_INVALID: ") + hooksDir, ""},
        {"directory of another owner", [&] { ASSERT_EQ(::chown(hooksDir, 12345, 0), 0); },
         std::string("NATIVE_UTILITY_CUSTODY_INVALID: ") + hooksDir, ""},
        {"ancestor writable by the group", [&] { ASSERT_EQ(::chmod("/etc/ca-certificates", 0775), 0); },
         std::string("NATIVE_UTILITY_CUSTODY_INVALID: ") + hooksDir, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case, so the chmod and chown on hooksDir or
        // /etc/ca-certificates do not leak into later cases.
        auto box = test::Sandbox::create({.overlayEtc = true});
        ASSERT_TRUE(box) << box.error().text();
        const test::SandboxResult result = box->run([&] {
            ::umask(022);
            writeText(hook("10-before"), recordingHook(), 0755);
            writeText(hook("90-after"), recordingHook(), 0755);
            // Empties the log before arrange, so c.log describes this case's run alone.
            writeText(hookLog, "");
            c.arrange();
            const Status told = runHooks(hooksDir, removals, c.limit);
            EXPECT_EQ(outcome(told), c.expected);
            EXPECT_EQ(readText(hookLog), c.log);
        });
        EXPECT_TRUE(result.passed()) << result.report();
    }
}

TEST(NativeHooks, ADirectoryAnyoneCanWriteIsRefused) {
    // /tmp is writable by everyone, so nothing under it may be run as a hook.
    char pattern[] = "/tmp/vexa-hooks-XXXXXX";
    // mkdtemp creates the directory with mode 0700, so only its ancestor /tmp is open to others.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    writeText(dir + "/hook", "#!/bin/sh\ntouch " + dir + "/ran\n", 0755);
    EXPECT_EQ(outcome(runHooks(dir, removals)), "NATIVE_UTILITY_CUSTODY_INVALID: " + dir);
    // The refusal comes before any hook runs, so the marker file never appears.
    EXPECT_FALSE(fs::exists(dir + "/ran"));
    // A missing directory still reads as "ok", even under a location that would be refused.
    EXPECT_EQ(outcome(runHooks(dir + "/absent", removals)), "ok");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa
