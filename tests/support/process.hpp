// Runs a program for a test and collects what it wrote and how it ended.
//
//   auto r = vexa::test::runProgram({.argv = {VEXA_BINARY, "verify"}, .cwd = dir});
//   ASSERT_TRUE(r) << r.error().text();
//   EXPECT_EQ(r->exitCode, 1);
//
// The child starts with every signal at its default disposition and an empty
// signal mask, whatever the test process has set, so a program that needs to
// ignore a signal has to do it itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vexa::test {

struct ProgramRun {
    // argv[0] is the absolute path of the program; it is run as it is (no PATH search).
    std::vector<std::string> argv;
    // "NAME=value" entries replacing the environment; nullopt inherits this process's.
    std::optional<std::vector<std::string>> env;
    // Opened read-only as standard input.
    std::string stdinPath = "/dev/null";
    // Working directory of the child; empty keeps this process's.
    std::string cwd;
    // When >= 0, the child's standard output is this descriptor and nothing
    // is captured (e.g. /dev/full or a pipe whose reader is gone).
    int stdoutFd = -1;
    // The child is killed with SIGKILL when it runs longer.
    std::chrono::milliseconds timeout{60'000};
};

struct ProgramResult {
    std::string out;     // standard output, unless ProgramRun::stdoutFd was given
    std::string err;     // standard error
    int exitCode = -1;   // the exit status; -1 when a signal ended the child
    int signal = 0;      // the signal that ended the child, else 0
    bool timedOut = false;
};

// Starts the program, collects both output streams until they close, and
// waits for it. Fails only when the program could not be started or waited for.
Result<ProgramResult> runProgram(const ProgramRun& run);

// The common case: arguments, environment, standard input and working directory.
Result<ProgramResult> runProgram(std::vector<std::string> argv,
                                 std::optional<std::vector<std::string>> env = std::nullopt,
                                 std::string stdinPath = "/dev/null", std::string cwd = "");

}  // namespace vexa::test
