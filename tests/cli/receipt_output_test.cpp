/*
 * Tests two output paths. The first is exclusivePublicFile, which creates a new file holding
 * exactly the given bytes with mode 0600, refuses any existing entry or any parent that is not a
 * real directory, and sets the file's owner according to Ownership. The second is finishRun, which
 * writes the receipt JSON to standard output, to the receipt path and to the transport path,
 * reports write failures on standard error and returns 0 or 1. Capture stands in for the two
 * output descriptors and reads back whatever was written to them. ClearedUmask makes the mode
 * passed at creation visible in the modes checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/build_info.hpp"
#include "base/unique_fd.hpp"
#include "cli/receipt_output.hpp"
#include "support/files.hpp"

namespace vexa::cli {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::readText;
using test::TempDir;
using test::writeText;

// An in-memory stand-in for standard output or standard error.
struct Capture {
    // memfd_create gives an anonymous file that finishRun can write to like any other descriptor,
    // and MFD_CLOEXEC keeps it out of child processes.
    UniqueFd fd{::memfd_create("capture", MFD_CLOEXEC)};
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        off_t at = 0;
        // pread with an explicit offset reads from the start, wherever the writer left the shared
        // file offset. The loop ends at end of file (0) or on an error (-1), which leaves the text
        // read so far.
        while ((n = ::pread(fd.get(), buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }
};

// Runs with the umask cleared, so that the mode a file is created with shows.
class ClearedUmask {
public:
    // umask(0) returns the previous mask, which is saved for the destructor. While the mask is 0,
    // a file keeps exactly the mode it was created with, so the 0600 checks test the code's own
    // mode argument.
    ClearedUmask() : saved_(::umask(0)) {}
    ~ClearedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST(ExclusivePublicFile, CreatesANewPrivateFileWithExactlyTheData) {
    TempDir dir;
    const ClearedUmask umask;
    // The explicit length 18 keeps the embedded NUL and "tail" in the string. This shows that the
    // data is written byte for byte and not stopped at the first zero as a C string would be.
    const std::string data("{\n  \"a\": 1\n}\n\0tail", 18);

    const std::string path = dir / "receipt.json";
    ASSERT_TRUE(exclusivePublicFile(path, asBytes(data)));
    EXPECT_EQ(readText(path), data);
    EXPECT_EQ(modeOf(path), 0600u);

    // A symbolic link further up the path than the immediate parent is followed.
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    // The link "up" is a grandparent of the new file, and its immediate parent "sub" is a real
    // directory. So this is accepted, unlike the immediate-parent link refused in
    // RefusesAParentThatIsNotARealDirectory.
    ASSERT_EQ(::mkdir((dir / "real/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", (dir / "up").c_str()), 0);
    ASSERT_TRUE(exclusivePublicFile(dir / "up/sub/r.json", asBytes("x")));
    EXPECT_EQ(readText(dir / "real/sub/r.json"), "x");
}

TEST(ExclusivePublicFile, NeverReplacesOrFollowsAnExistingEntry) {
    TempDir dir;
    writeText(dir / "evidence.json", "old evidence");
    ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("evidence.json", (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("not-there.json", (dir / "dangling").c_str()), 0);

    // The five names are a regular file, a directory, a link to a file, a dangling link and a
    // directory written with a trailing slash. Each must fail with EEXIST, and the message must
    // name open as the failing step.
    for (const std::string name : {"evidence.json", "directory", "link-to-file", "dangling", "directory/"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const Status written = exclusivePublicFile(path, asBytes("new"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), "open " + path + ": File exists");
        EXPECT_EQ(written.error().errnum(), EEXIST);
    }
    EXPECT_EQ(readText(dir / "evidence.json"), "old evidence");
    // The dangling link's target was not created, so the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "not-there.json"));
}

TEST(ExclusivePublicFile, RefusesAParentThatIsNotARealDirectory) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
    writeText(dir / "file", "");

    // The parents are missing, a regular file, a link to a directory, a dangling link, and a link
    // followed by a doubled slash. Each must give the fixed code OUTPUT_PARENT_INVALID rather than
    // an errno text, unlike "directory/" above, which got EEXIST.
    for (const std::string& path : {dir / "missing/r.json", dir / "file/r.json", dir / "link/r.json",
                                    dir / "dangling/r.json", dir / "link//r.json"}) {
        SCOPED_TRACE(path);
        const Status written = exclusivePublicFile(path, asBytes("new"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), "OUTPUT_PARENT_INVALID");
    }
    // Nothing appeared inside the link's target, so no file was written through the link.
    EXPECT_TRUE(fs::is_empty(dir / "target"));
}

TEST(ExclusivePublicFile, TransportReceiptBelongsToTheOwnerOfItsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a file for another user";
    TempDir dir;
    const ClearedUmask umask;
    const std::string elevation = dir / "elevation";
    ASSERT_EQ(::mkdir(elevation.c_str(), 0700), 0);
    // The directory gets a uid and gid other than root's 0, so a file owned by the parent's owner
    // can be told apart from one owned by its creator.
    ASSERT_EQ(::chown(elevation.c_str(), 65534, 65533), 0);

    struct Case {
        std::string path;
        Ownership ownership;
        uid_t uid;
        gid_t gid;
    };
    // In the foreign directory, parentOwner takes that directory's uid and gid while creator stays
    // root (0, 0). In the root-created temporary directory, parentOwner also yields 0, 0.
    for (const Case& c : {Case{elevation + "/result.json", Ownership::parentOwner, 65534, 65533},
                          Case{elevation + "/receipt.json", Ownership::creator, 0, 0},
                          Case{dir / "root-owned.json", Ownership::parentOwner, 0, 0}}) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(exclusivePublicFile(c.path, asBytes("{}"), c.ownership));
        struct stat st {};
        // lstat reports the entry itself, so a link at the path would not pass as its target.
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky
        // bits, so the check also shows that none of those were set.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(readText(c.path), "{}");
    }
}

// A receipt as a finished install would hand it over.
Receipt completedInstall() {
    // Fills every field that the serializer prints. The second action leaves location and result
    // empty, to show how empty optional members are written.
    Receipt r;
    r.Schema = std::string(receiptSchema);
    r.Version = "2026.10.13.3";
    // This instant is the one that appears as observed_at, in UTC with a Z suffix, in the expected
    // text below.
    r.At = Time::fromUnix(1791871750);
    r.Command = Command::install;
    r.Profile = Profile::standard;
    r.CatalogSHA256 = std::string(64, 'a');
    r.CatalogAuthority = Word<Authority>::parse("pin");  // any text is written as it is
    r.Store = {"linux", Scope::user, "user-bundles", "opt-in applications", "classical"};
    r.Status = ReceiptStatus::completed;
    r.FallbackReason = "system_backend_unavailable";
    r.Actions = std::vector<Action>{
        {"root-a", std::string(64, 'b'), Role::root, ActionKind::add, "absent", "/s/vexa-managed-b.crt",
         ActionResult::verified},
        {"int-<b>", std::string(64, 'c'), Role::intermediate, ActionKind::keep, "present", "", {}},
    };
    // emptyList makes these lists print as [], whereas the unset legacy list in the minimal
    // receipt prints as null.
    r.Certificates = emptyList<CertificateObservation>();
    r.LegacyCandidates = emptyList<LegacyCandidate>();
    r.UnrelatedPreserved = true;
    return r;
}

// The exact expected bytes: keys in a fixed order, two-space indentation and a trailing newline.
// dry_run is printed as false even though completedInstall never sets it, and there is no error
// member.
constexpr std::string_view completedInstallText = R"({
  "schema": "VEXA.CertificateInstallerReceipt.v1",
  "installer_version": "2026.10.13.3",
  "observed_at": "2026-10-13T06:09:10Z",
  "command": "install",
  "profile": "standard",
  "catalog_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "catalog_authority": "pin",
  "store": {
    "platform": "linux",
    "scope": "user",
    "backend": "user-bundles",
    "trust_coverage": "opt-in applications",
    "algorithm_support": "classical"
  },
  "status": "completed",
  "dry_run": false,
  "fallback_reason": "system_backend_unavailable",
  "actions": [
    {
      "id": "root-a",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "role": "root",
      "action": "add",
      "reason": "absent",
      "location": "/s/vexa-managed-b.crt",
      "result": "verified"
    },
    {
      "id": "int-\u003cb\u003e",
      "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "role": "intermediate",
      "action": "keep",
      "reason": "present"
    }
  ],
  "certificates": [],
  "unrecognized_legacy_ca_candidates": [],
  "unrelated_entries_preserved": true
}
)";

TEST(FinishRun, SuccessfulRunWritesEveryCopyAndExitsZero) {
    TempDir dir;
    Options options;
    options.Receipt = dir / "receipt.json";
    options.Transport = dir / "result.json";
    Capture out, err;

    // std::nullopt means the run had no error. The pair of descriptors replaces standard output
    // and standard error.
    EXPECT_EQ(finishRun(options, completedInstall(), std::nullopt, {out.fd.get(), err.fd.get()}), 0);
    EXPECT_EQ(out.text(), completedInstallText);
    EXPECT_EQ(readText(options.Receipt), completedInstallText);
    EXPECT_EQ(readText(options.Transport), completedInstallText);
    EXPECT_EQ(err.text(), "");
}

TEST(FinishRun, AFailedReceiptFileFailsTheRunButNotTheOtherCopies) {
    TempDir dir;
    Options options;
    options.Receipt = dir / "existing.json";
    options.Transport = dir / "result.json";
    writeText(options.Receipt, "earlier evidence");
    Capture out, err;

    // The receipt file already exists, so the exclusive create fails. The run then returns 1 and
    // reports RECEIPT_WRITE_FAILED with the open error, but standard output and the transport copy
    // are still written.
    EXPECT_EQ(finishRun(options, completedInstall(), std::nullopt, {out.fd.get(), err.fd.get()}), 1);
    EXPECT_EQ(err.text(), "RECEIPT_WRITE_FAILED: open " + options.Receipt + ": File exists\n");
    EXPECT_EQ(readText(options.Receipt), "earlier evidence");
    // The receipt itself is unchanged: still "completed", no error member.
    EXPECT_EQ(out.text(), completedInstallText);
    EXPECT_EQ(readText(options.Transport), completedInstallText);
}

TEST(FinishRun, AnUnwritableStandardOutputFailsTheRun) {
    TempDir dir;
    // Every write to /dev/full fails with ENOSPC, so standing in for standard output it makes that
    // copy fail.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    Options options;
    options.Receipt = dir / "receipt.json";
    Capture err;

    EXPECT_EQ(finishRun(options, completedInstall(), std::nullopt, {full.get(), err.fd.get()}), 1);
    // The error names /dev/stdout rather than the descriptor number. The receipt file is still
    // written in full despite the failed copy.
    EXPECT_EQ(err.text(), "RECEIPT_WRITE_FAILED: write /dev/stdout: No space left on device\n");
    EXPECT_EQ(readText(options.Receipt), completedInstallText);
}

TEST(FinishRun, AnErrorMarksTheReturnedReceiptFailed) {
    Capture out, err;
    // The expected text below shows how the wrapped error is rendered: the outer code, a colon,
    // then the inner code.
    const Error error = Error::wrap("STORE_READBACK_MISMATCH_NO_REPLAY", Error::code("root-a"));

    // Options{} has no receipt or transport path, so only standard output receives a copy.
    EXPECT_EQ(finishRun(Options{}, completedInstall(), error, {out.fd.get(), err.fd.get()}), 1);
    std::string want(completedInstallText);
    // An ASSERT inside this lambda returns only from the lambda, so a missing substring is
    // recorded as a failure while the test goes on.
    const auto replace = [&](std::string_view from, std::string_view to) {
        const std::size_t at = want.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        want.replace(at, from.size(), to);
    };
    replace("\"status\": \"completed\"", "\"status\": \"failed\"");
    // The error member is appended last, which also adds a comma to the line before it.
    replace("\"unrelated_entries_preserved\": true\n",
            "\"unrelated_entries_preserved\": true,\n  \"error\": \"STORE_READBACK_MISMATCH_NO_REPLAY: root-a\"\n");
    EXPECT_EQ(out.text(), want);
    EXPECT_EQ(err.text(), "");
}

// With an empty Receipt{}, finishRun builds a minimal receipt itself, taking command, profile and
// dry_run from the options, the current time and installerVersion().
TEST(FinishRun, NoReceiptGivesTheMinimalOne) {
    Capture out, err;
    Options options;
    options.Command = Command::plan;
    options.Profile = Profile::pqc;
    options.DryRun = true;
    // The time is taken before the call, so observed_at may equal it but must not be earlier.
    const Time started = now();

    EXPECT_EQ(
        finishRun(options, Receipt{}, Error::code("CATALOG_PIN_REQUIRED_OR_MISMATCH"), {out.fd.get(), err.fd.get()}),
        1);
    const std::string text = out.text();
    const std::size_t at = text.find("\"observed_at\": \"");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of "observed_at": " including its quotes, colon and space: 1 + 11 + 1 + 1 +
    // 1 + 1.
    const std::size_t start = at + 16;
    const auto observed = parseRFC3339(text.substr(start, text.find('"', start) - start));
    ASSERT_TRUE(observed);
    EXPECT_FALSE(before(*observed, started));
    // An offset of 0 means the timestamp was written in UTC.
    EXPECT_EQ(observed->offsetSeconds, 0);

    // The expected text is rebuilt from formatUTC of the parsed time, so the comparison also holds
    // only if the output used the same format.
    const std::string want = R"({
  "schema": "VEXA.CertificateInstallerReceipt.v1",
  "installer_version": ")" + std::string(installerVersion()) +
                             R"(",
  "observed_at": ")" + formatUTC(*observed) +
                             R"(",
  "command": "plan",
  "profile": "pqc",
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
  "dry_run": true,
  "actions": [],
  "certificates": [],
  "unrecognized_legacy_ca_candidates": null,
  "unrelated_entries_preserved": false,
  "error": "CATALOG_PIN_REQUIRED_OR_MISMATCH"
}
)";
    EXPECT_EQ(text, want);
    EXPECT_EQ(err.text(), "");

    // Without a receipt the run failed, also when no error came with it.
    Capture out2, err2;
    // Without a receipt and without an error, the run still returns 1 and marks the status failed.
    EXPECT_EQ(finishRun(options, Receipt{}, std::nullopt, {out2.fd.get(), err2.fd.get()}), 1);
    EXPECT_NE(out2.text().find("  \"status\": \"failed\",\n"), std::string::npos);
}

}  // namespace
}  // namespace vexa::cli
