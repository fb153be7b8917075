// The process runner, driven by small stand-in programs written as shell
// scripts (the runner itself never uses a shell).
#include "process/process.hpp"
#include "base/stop_signals.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::outcome;
using test::readText;

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char processState(pid_t pid) {
    // The command name in parentheses may contain spaces or ')'. The state letter is therefore
    // taken two characters after the last ')'. An empty or truncated read yields 0.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

class ProcessRunner : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/vexa-process-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // Writes an executable #!/bin/sh stand-in and returns its path.
    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
        const std::string path = at(name);
        // The temporary stream is flushed and closed at the end of this statement, before chmod,
        // so the script is complete when it runs.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // Mode 0644 is how the "plain" case below gets "Permission denied".
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string dir_;
};

TEST_F(ProcessRunner, UtilityGetsTheFixedEnvironmentArgumentsDirectoryAndStreams) {
    ASSERT_EQ(::setenv("VEXA_TEST_INHERITED", "must not reach the child", 1), 0);
    // A descriptor the test leaks on purpose (no close-on-exec) must not reach the child either.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves the new descriptor without close-on-exec, so only the runner can keep fd 57 away
    // from the child. The script tests /proc/$$/fd/57.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    ::close(leaked);

    const std::string out = at("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    // The script records its environment, working directory, arguments, standard streams, any
    // leaked descriptor and its process group in the directory given as its first argument.
    const std::string tool = script("tool",
                                    "o=$1\n"
                                    "tr '\\0' '\\n' < /proc/$$/environ > \"$o/env\"\n"
                                    "readlink /proc/$$/cwd > \"$o/cwd\"\n"
                                    "for a in \"$@\"; do printf '%s|\\n' \"$a\"; done > \"$o/args\"\n"
                                    "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                    "echo \"$s\" > \"$o/streams\"\n"
                                    "if [ -e /proc/$$/fd/57 ]; then echo leaked > \"$o/leak\"; fi\n"
                                    "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > \"$o/group\"\n"
                                    "echo to-stdout; echo to-stderr >&2");
    // Shell metacharacters and an empty string are passed. Each argument reappears verbatim,
    // ending in "|", so nothing was expanded and the empty argument survived.
    const Status ran = runUtility(tool, {out, "two words", "; rm -rf /", "$HOME", "*", ""});
    ::close(57);
    ::unsetenv("VEXA_TEST_INHERITED");
    ASSERT_EQ(outcome(ran), "ok");

    // Only these four variables are present, so VEXA_TEST_INHERITED was dropped.
    EXPECT_EQ(readText(out + "/env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\nTERM=xterm\n");
    EXPECT_EQ(readText(out + "/cwd"), "/\n");
    EXPECT_EQ(readText(out + "/args"), out + "|\ntwo words|\n; rm -rf /|\n$HOME|\n*|\n|\n");
    // All three streams are the null device, which is why to-stdout and to-stderr appear nowhere.
    EXPECT_EQ(readText(out + "/streams"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_FALSE(fs::exists(out + "/leak"));
    // A process group of its own: the group id is the utility's own process id.
    std::istringstream group(readText(out + "/group"));
    std::string pid;
    std::string pgid;
    // Field five of /proc/<pid>/stat is the process group id.
    group >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
}

TEST_F(ProcessRunner, ArgumentZeroIsTheProgramPath) {
    // sh -c takes $0 from argument zero when no further argument follows.
    ASSERT_EQ(outcome(runUtility("/bin/sh", {"-c", "printf '%s' \"$0\" > " + at("zero")})), "ok");
    EXPECT_EQ(readText(at("zero")), "/bin/sh");
}

TEST_F(ProcessRunner, ReportsHowTheChildEnded) {
    ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
    struct Case {
        std::string program;
        std::string expected;
    };
    // A missing file and a non-executable file or directory fail at start with the system's error
    // text. A relative path is refused before anything is started.
    const Case cases[] = {
        {script("ok", "exit 0"), "ok"},
        {script("one", "exit 1"), "exit status 1"},
        {script("many", "exit 42"), "exit status 42"},
        {script("term", "kill -TERM $$"), "killed by signal 15"},
        {at("missing"), "could not start " + at("missing") + ": No such file or directory"},
        {script("plain", "exit 0", 0644), "could not start " + at("plain") + ": Permission denied"},
        {at("dir"), "could not start " + at("dir") + ": Permission denied"},
        {"bin/tool", "could not start bin/tool: not an absolute path"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(runUtility(c.program, {})), c.expected) << c.program;
    // A missing program is flagged notFound, which sets it apart from the other start failures.
    EXPECT_TRUE(runUtility(at("missing"), {}).error().notFound());
}

TEST_F(ProcessRunner, TimeLimitKillsTheUtilityAndWhatItStarted) {
    // The script starts a background sleep, records its pid, and waits for it. The script itself
    // therefore outlives the one-second limit.
    const std::string tool = script("hang", "sleep 60 &\necho $! > " + at("helper") + "\nwait");
    const auto start = std::chrono::steady_clock::now();
    const Status ran = runUtility(tool, {}, std::chrono::seconds(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(ran), "killed after the 1 s time limit");
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    // Well under the 60 s sleep, so the runner did not wait for the helper.
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    const pid_t helper = std::atoi(readText(at("helper")).c_str());
    ASSERT_GT(helper, 0);
    // Reaped by whoever inherited it, or at worst a zombie: never still sleeping.
    for (int i = 0; i < 100 && processState(helper) != '\0' && processState(helper) != 'Z'; ++i) ::usleep(20000);
    const char state = processState(helper);
    EXPECT_TRUE(state == '\0' || state == 'Z') << "helper " << helper << " is in state " << state;
}

TEST_F(ProcessRunner, UtilityReadsTheGivenInputOnStandardInput) {
    const std::string copy = script("copier", "readlink /proc/$$/fd/0 > " + at("stdin") + "\n" + "cat > " + at("copy") +
                                                  "\n"
                                                  "echo to-stdout; echo to-stderr >&2");
    auto program = vexa::fs::openExecutable(copy);
    ASSERT_TRUE(program) << program.error().text();

    const std::string lines = "-/etc/ssl/certs/a.pem\n-/etc/ssl/certs/b.pem\n";
    // The fourth argument is fed to the child's standard input. The copy matching it, and stdin
    // not being /dev/null, show the input was delivered.
    ASSERT_EQ(outcome(runUtility(*program, {}, utilityTimeLimit, lines)), "ok");
    EXPECT_EQ(readText(at("copy")), lines);
    EXPECT_NE(readText(at("stdin")), "/dev/null\n");

    // Without input the utility reads the null device, as before.
    ASSERT_EQ(outcome(runUtility(*program, {}, utilityTimeLimit, "")), "ok");
    EXPECT_EQ(readText(at("copy")), "");
    EXPECT_EQ(readText(at("stdin")), "/dev/null\n");
}

TEST_F(ProcessRunner, InputAUtilityNeverReadsHoldsNothingUp) {
    // Far more than a pipe holds: a runner that wrote it into a pipe would
    // block on a child that does not read, past any time limit.
    const std::string input(4 << 20, 'x');
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"exit 0", "ok"},
        {"exit 3", "exit status 3"},
        {"sleep 60", "killed after the 1 s time limit"},
    };
    for (const Case& c : cases) {
        // The same script name is rewritten with each case's body before it is opened.
        auto program = vexa::fs::openExecutable(script("deaf", c.body));
        ASSERT_TRUE(program) << program.error().text();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(runUtility(*program, {}, std::chrono::seconds(1), input)), c.expected) << c.body;
        // Finishing within 20 s, even for "exit 0", shows the unread input never blocked the
        // runner.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.body;
    }
}

// Standard streams swapped for files for the duration of one interactive run.
class RedirectedStreams {
public:
    RedirectedStreams(const std::string& in, const std::string& out, const std::string& err) {
        std::cout.flush();
        // Buffered output is flushed before the swap so it goes to the real streams, not the
        // files.
        std::fflush(nullptr);
        // Duplicates of descriptors 0–2 are kept for the destructor to restore.
        for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
        replace(STDIN_FILENO, in, O_RDONLY);
        replace(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        replace(STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC);
    }
    RedirectedStreams(const RedirectedStreams&) = delete;
    RedirectedStreams& operator=(const RedirectedStreams&) = delete;
    ~RedirectedStreams() {
        // Output written during the run is flushed into the files before the originals come back.
        std::fflush(nullptr);
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
        }
    }

private:
    static void replace(int target, const std::string& path, int flags) {
        // 0600 applies only when O_CREAT creates the file.
        const int fd = ::open(path.c_str(), flags, 0600);
        ::dup2(fd, target);
        ::close(fd);
    }
    int saved_[3] = {-1, -1, -1};
};

TEST_F(ProcessRunner, InteractiveChildSharesStdinAndWritesOnlyToStderr) {
    // The one line the child reads through the shared standard input.
    std::ofstream(at("stdin")) << "typed answer\n";
    const std::string tool = script("ask",
                                    "read line\n"
                                    "echo \"out:$line\"\n"
                                    "echo \"err:$line\" >&2\n"
                                    "cut -d' ' -f5 /proc/$$/stat > " +
                                        at("group") +
                                        "\n"
                                        "readlink /proc/$$/cwd > " +
                                        at("cwd") +
                                        "\n"
                                        "tr '\\0' '\\n' < /proc/$$/environ > " +
                                        at("env") +
                                        "\n"
                                        "exit \"$1\"");
    Status first;
    Status failing;
    {
        RedirectedStreams streams(at("stdin"), at("stdout"), at("stderr"));
        first = runInteractive(tool, {"0"});
        failing = runInteractive(tool, {"3"});
    }
    EXPECT_EQ(outcome(first), "ok");
    EXPECT_EQ(outcome(failing), "exit status 3");
    EXPECT_EQ(readText(at("stdout")), "") << "the child's output never reaches standard output";
    // The child's standard output is sent to standard error. The first run consumes the only line,
    // so the second run reads nothing and prints "out:" and "err:" with empty values.
    EXPECT_EQ(readText(at("stderr")), "out:typed answer\nerr:typed answer\nout:\nerr:\n");
    // Unlike runUtility, the child stays in the caller's process group.
    EXPECT_EQ(readText(at("group")), std::to_string(::getpgrp()) + "\n") << "it stays in the terminal's group";
    EXPECT_EQ(readText(at("cwd")), "/\n");
    EXPECT_EQ(readText(at("env")), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\nTERM=xterm\n");
    EXPECT_EQ(outcome(runInteractive(at("missing"), {})),
              "could not start " + at("missing") + ": No such file or directory");
}

// A stop signal that reaches the installer alone (not its terminal's group)
// is passed on to the interactive child, which ends as it sees fit; the
// installer itself keeps running. Without the forwarding the child would
// wait for its time-out and exit 3.
TEST_F(ProcessRunner, InteractiveChildIsToldAboutEachStopSignal) {
    const std::pair<const char*, int> signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& [name, number] : signals) {
        SCOPED_TRACE(name);
        // The script traps the signal with exit 7, sends that signal to its parent (the test
        // process), then loops about 10 s before exit 3.
        const std::string tool =
            script(std::string("told-") + name, std::string("trap 'exit 7' ") + name + "\n" + "kill -" + name +
                                                    " $PPID\n"
                                                    "i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                                    "exit 3");
        // Held for one iteration, so the signal sent to this process leaves the test running.
        // stopSignal() must then report that signal's number.
        const StopSignals stopSignals;
        // Exit 7 shows the child received the forwarded signal before its loop ran out.
        EXPECT_EQ(outcome(runInteractive(tool, {})), "exit status 7");
        EXPECT_EQ(stopSignal().value_or(0), number);
    }
}

}  // namespace
}  // namespace vexa
