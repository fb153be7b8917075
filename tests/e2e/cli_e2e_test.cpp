// The built program, run as an operator would run it, on command lines that
// end before any catalog or store is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "cli/command_line_parser.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/usage_listing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

test::ProgramResult runInstaller(std::vector<std::string> args, std::string cwd = "/", int stdoutFd = -1) {
    // Prepends the built binary as argv[0], so callers pass only the arguments, and runs it with
    // LANG=C as its whole environment in `cwd`.
    args.insert(args.begin(), VEXA_BINARY);
    auto result = test::runProgram({.argv = std::move(args),
                                    .env = std::vector<std::string>{"LANG=C"},
                                    .cwd = std::move(cwd),
                                    .stdoutFd = stdoutFd});
    EXPECT_TRUE(result) << result.error().text();
    // If the program could not be started, the failure is already recorded and an empty result is
    // returned, so the caller's checks fail instead of reading an error as a result.
    if (!result) return {};
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->signal, 0);
    return *result;
}

// Checks that the receipt carries its time in RFC 3339 form in UTC, written
// canonically ("Z", no trailing zero in the fraction, none when it is zero),
// and returns the receipt with that time replaced by "<time>".
std::string maskObservedAt(const std::string& receipt) {
    // The key includes the newline and two-space indent, so it matches only the top-level field as
    // the receipt lays it out.
    constexpr std::string_view key = "\n  \"observed_at\": \"";
    const std::size_t at = receipt.find(key);
    EXPECT_NE(at, std::string::npos) << receipt;
    if (at == std::string::npos) return receipt;
    const std::size_t start = at + key.size();
    const std::size_t end = receipt.find('"', start);
    const std::string value = receipt.substr(start, end - start);
    const auto parsed = parseRFC3339(value);
    // The round trip demands the canonical text: per the rule above, "10:00:00.50Z" would format
    // back as "10:00:00.5Z" and fail.
    EXPECT_TRUE(parsed && parsed->offsetSeconds == 0 && value.ends_with('Z') && formatUTC(*parsed) == value) << value;
    // Everything around the value is kept, so the result compares byte for byte with
    // minimalReceipt's "<time>" line.
    return receipt.substr(0, start) + "<time>" + receipt.substr(end);
}

// The receipt of a run that ended before any stage started one.
std::string minimalReceipt(std::string_view command, std::string_view profile, bool dryRun, std::string_view error) {
    // The template must match the program's output exactly, indentation and final newline
    // included, because whole strings are compared.
    std::string text = R"({
  "schema": "VEXA.CertificateInstallerReceipt.v1",
  "installer_version": "@VERSION@",
  "observed_at": "<time>",
  "command": "@COMMAND@",
  "profile": "@PROFILE@",
  "catalog_sha256": "",
  "catalog_authority": "",
  "store": {
    "platform": "",
    "scope": "",
    "backend": "",
    "trust_coverage": "",
    "algorithm_support": ""
  },
  "status": "failed",
  "dry_run": @DRYRUN@,
  "actions": [],
  "certificates": [],
  "unrecognized_legacy_ca_candidates": null,
  "unrelated_entries_preserved": false,
  "error": "@ERROR@"
}
)";
    // Replaces only the first occurrence of each placeholder; each one appears once in the
    // template.
    const auto put = [&](std::string_view key, std::string_view value) {
        text.replace(text.find(key), key.size(), value);
    };
    // The version comes from the same function the program uses, so this expectation needs no edit
    // when the version changes.
    put("@VERSION@", installerVersion());
    put("@COMMAND@", command);
    put("@PROFILE@", profile);
    put("@DRYRUN@", dryRun ? "true" : "false");
    put("@ERROR@", error);
    return text;
}

std::string usageListing() {
    std::error_code ec;
    // The usage text names the catalog beside the resolved binary; on a canonicalisation error
    // `ec` holds it and the path is empty.
    const std::string catalog = joinPath(parentDir(fs::canonical(VEXA_BINARY, ec).string()), "catalog.json");
    return test::expectedUsageListing(catalog);
}

TEST(CommandLine, RefusedCommandLinesEndWithTheMinimalReceipt) {
    struct Case {
        std::vector<std::string> args;
        std::string command;
        std::string profile;
        bool dryRun;
        std::string error;
        std::string stderrText;
    };
    // Before a command is recognised, the profile is empty; after that it defaults to "standard".
    // With "--scope global --profile x", the error is SCOPE_INVALID even though "x" is refused as
    // a profile in another test, so scope is checked first.
    const std::vector<Case> cases = {
        {{}, "", "", false, std::string(cli::usageLine), ""},
        {{"Install"}, "Install", "", false, "COMMAND_INVALID", ""},
        {{"install", "-h"}, "install", "standard", false, "flag: help requested", usageListing()},
        {{"plan", "--scope", "global", "--profile", "x"}, "plan", "x", false, "SCOPE_INVALID", ""},
        {{"install", "--dry-run", "--profile", "PQC"}, "install", "PQC", true, "PROFILE_INVALID", ""},
        {{"status", "--", "extra"}, "status", "standard", false, "UNEXPECTED_POSITIONAL_ARGUMENTS", ""},
        {{"verify", "--catalog-signature"},
         "verify",
         "standard",
         false,
         "flag needs an argument: -catalog-signature",
         "flag needs an argument: -catalog-signature\n" + usageListing()},
    };
    for (const Case& c : cases) {
        // Prints the arguments, so a failure names its case.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const test::ProgramResult r = runInstaller(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(maskObservedAt(r.out), minimalReceipt(c.command, c.profile, c.dryRun, c.error));
        EXPECT_EQ(r.err, c.stderrText);
    }
}

TEST(ReceiptFiles, AnExistingReceiptFileIsLeftAloneAndFailsTheRun) {
    TempDir dir;
    const std::string existing = dir / "evidence.json";
    std::ofstream(existing) << "earlier evidence\n";

    // The receipt still goes to stdout; the file is opened only if it does not exist ("File
    // exists"), so the earlier evidence is untouched.
    const test::ProgramResult r = runInstaller({"verify", "--receipt", existing, "--profile", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readText(existing), "earlier evidence\n");
    EXPECT_EQ(r.err, "RECEIPT_WRITE_FAILED: open " + existing + ": File exists\n");
    EXPECT_EQ(maskObservedAt(r.out), minimalReceipt("verify", "x", false, "PROFILE_INVALID"));
}

TEST(ReceiptFiles, FirstFileFailsAndTheSecondIsStillWritten) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    // The relative symlink points at "real" inside the same directory; a receipt path through it
    // is refused, and nothing lands in "real".
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    const std::string throughLink = dir / "link/receipt.json";
    const std::string transport = dir / "result.json";

    // The first receipt file failing does not stop the transport receipt from being written.
    const test::ProgramResult r =
        runInstaller({"install", "--receipt", throughLink, "--transport-receipt", transport, "--scope", "global"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "RECEIPT_WRITE_FAILED: OUTPUT_PARENT_INVALID\n");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    EXPECT_EQ(maskObservedAt(r.out), minimalReceipt("install", "standard", false, "SCOPE_INVALID"));
    // The transport receipt is the same bytes as stdout.
    EXPECT_EQ(readText(transport), r.out);
    struct stat st {};
    // lstat is used so that a symlink would not pass as a regular file.
    ASSERT_EQ(::lstat(transport.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReceiptFiles, RelativePathOfARefusedLineResolvesAgainstTheWorkingDirectory) {
    TempDir dir;
    // Running in the temporary directory makes "out.json" land there; the receipt path is honoured
    // even though a later flag is unknown.
    const test::ProgramResult r = runInstaller({"plan", "--receipt", "out.json", "--bogus"}, dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n" + usageListing());
    EXPECT_EQ(maskObservedAt(r.out),
              minimalReceipt("plan", "standard", false, "flag provided but not defined: -bogus"));
    EXPECT_EQ(readText(dir / "out.json"), r.out);
}

TEST(StandardOutput, AReceiptThatCannotBeWrittenIsReportedAndFailsTheRun) {
    struct Case {
        std::string name;
        UniqueFd fd;
        std::string cause;
    };
    std::vector<Case> cases;
    // Every write to /dev/full fails with ENOSPC.
    cases.push_back({"/dev/full", UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "No space left on device"});
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program the test starts, other than where the
    // descriptor is passed on purpose.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // nobody will read: writing gives EPIPE, or SIGPIPE if not ignored
    cases.push_back({"closed pipe", UniqueFd(fds[1]), "Broken pipe"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the case if opening /dev/full or making the pipe failed.
        ASSERT_TRUE(c.fd);
        // "Install" is refused before any store is touched, so the receipt on stdout is the only
        // write, and its failure is what stderr reports.
        const test::ProgramResult r = runInstaller({"Install"}, "/", c.fd.get());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "RECEIPT_WRITE_FAILED: write /dev/stdout: " + c.cause + "\n");
    }
}

}  // namespace
}  // namespace vexa
