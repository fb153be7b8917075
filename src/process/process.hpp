// Starting child processes: by absolute path, with an explicit argument
// vector (argument zero is the path), no shell, the environment replaced by
// childEnvironment, the working directory "/" and no descriptor beyond the
// three standard streams. Failures are Error values whose text is the cause:
// "could not start /path: No such file or directory", "exit status 1",
// "killed by signal 9", "killed after the 120 s time limit".
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fs/fs.hpp"

namespace vexa {

// The whole environment of every child, in this order.
inline constexpr std::array<std::string_view, 4> childEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                                                     "LC_ALL=C", "TERM=xterm"};

// How long a distribution trust utility may run before it is killed.
inline constexpr std::chrono::seconds utilityTimeLimit{120};

// Runs a utility unattended: standard input, output and error on /dev/null,
// in a process group of its own. When `limit` expires the whole group is
// killed with SIGKILL (so helpers the utility started go too) and the utility
// is reaped before this returns. Success means exit status 0.
Status runUtility(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = utilityTimeLimit);
// The same for a program already opened and checked: its descriptor is what
// runs (a script, which the kernel cannot run from a descriptor that closes
// on exec, runs by its path). A non-empty `input` is what the program reads
// on its standard input (from an unnamed file, so a program that does not
// read it cannot hold this process up).
Status runUtility(const fs::Executable& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = utilityTimeLimit, std::string_view input = {});

// Runs a program in the operator's sight (sudo): standard input inherited,
// standard output and standard error both the installer's standard error, in
// the installer's process group (so it may ask on the terminal), waited for
// without a time limit; every stop signal this process catches meanwhile is
// passed on to it. Success means exit status 0.
Status runInteractive(const std::string& program, const std::vector<std::string>& args);
Status runInteractive(const fs::Executable& program, const std::vector<std::string>& args);

}  // namespace vexa
