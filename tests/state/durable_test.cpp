/*
 * Exercises the durable-write and state-lock helpers, each test in its own fresh directory from
 * the fixture. The areas covered are atomic file replacement with exact modes, refusal of targets
 * that are not regular files, failure paths that must leave no partial or temporary file,
 * directory syncing, and the exclusive operation lock kept in a state directory. leftovers() scans
 * the test directory for the temporary names that atomic writes use. Cases that set resource
 * limits or change mounts run in a forked child or a sandbox so the process running the tests is
 * never affected, and root-only cases skip or require root.
 */
#include "state/durable.hpp"
#include "fs/fs.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::atomicFile;
using test::modeOf;
using test::outcome;
using test::readText;
using test::syncDirectory;
using test::writeText;

// Sets the umask for one scope.
class Umask {
public:
    // ::umask returns the previous mask, so installing the new mask and saving the old one happen
    // in one call; the destructor restores it even when an assertion leaves the scope early.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    // Copies are deleted so exactly one object restores the saved mask.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Each test gets a private directory that mkdtemp creates with mode 0700, plus helpers to name
// files inside it.
class Durable : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-durable-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the buffer and returns null on failure; the ASSERT stops
        // the test before an unset dir_ is used.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;  // 0700 and the running user's: a good user-scope state directory
    }
    // remove_all also clears the subdirectories that tests create, such as the state tree or
    // withdir.
    void TearDown() override { fs::remove_all(dir_); }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // Names of temporary files that an atomic write left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // The scan is recursive, so a temporary left in a subdirectory also counts; the prefix is
        // the one that appears in the open error asserted for a missing directory.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name.starts_with(".vexa-write-")) names.push_back(name);
        }
        return names;
    }

    std::string dir_;
};

// Under umask 077 a plain create with 0644 would give 0600, so an exact 0644 shows the mode is set
// explicitly rather than filtered by the umask. The second write checks that an empty byte range
// still yields a zero-size file.
TEST_F(Durable, AtomicFileCreatesWithExactlyTheModeUnderAnyUmask) {
    Umask mask(077);
    ASSERT_EQ(outcome(atomicFile(at("managed.json"), asBytes("{}\n"), 0644)), "ok");
    EXPECT_EQ(readText(at("managed.json")), "{}\n");
    EXPECT_EQ(modeOf(at("managed.json")), 0644u);
    EXPECT_TRUE(leftovers().empty());

    ASSERT_EQ(outcome(atomicFile(at("empty.pem"), {}, 0600)), "ok");
    EXPECT_EQ(fs::file_size(at("empty.pem")), 0u);
    EXPECT_EQ(modeOf(at("empty.pem")), 0600u);
}

TEST_F(Durable, AtomicFileReplacesContentAndMode) {
    // The old text is longer than the final "new\n", so a stale tail would show if the file were
    // overwritten in place instead of replaced.
    writeText(at("roots.pem"), "old content that is longer than the new one\n");
    ASSERT_EQ(::chmod(at("roots.pem").c_str(), 0600), 0);
    const Bytes large(300000, 'x');
    // The mode goes 0600 to 0644 and back to 0600, so the new mode replaces the old one in both
    // directions.
    ASSERT_EQ(outcome(atomicFile(at("roots.pem"), large, 0644)), "ok");
    EXPECT_EQ(readText(at("roots.pem")), std::string(large.begin(), large.end()));
    EXPECT_EQ(modeOf(at("roots.pem")), 0644u);
    ASSERT_EQ(outcome(atomicFile(at("roots.pem"), asBytes("new\n"), 0600)), "ok");
    EXPECT_EQ(readText(at("roots.pem")), "new\n");
    EXPECT_EQ(modeOf(at("roots.pem")), 0600u);
    EXPECT_TRUE(leftovers().empty());
}

// A link to a real file, a dangling link, a directory and a FIFO must all give the same refusal.
TEST_F(Durable, AtomicFileRefusesTargetsThatAreNotRegularFiles) {
    writeText(at("real.json"), "real\n");
    ASSERT_EQ(::symlink(at("real.json").c_str(), at("link.json").c_str()), 0);
    ASSERT_EQ(::symlink(at("absent.json").c_str(), at("dangling.json").c_str()), 0);
    ASSERT_EQ(::mkdir(at("dir.json").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);

    for (const char* name : {"link.json", "dangling.json", "dir.json", "fifo.json"}) {
        EXPECT_EQ(outcome(atomicFile(at(name), asBytes("new\n"), 0644)), "OUTPUT_NOT_REGULAR") << name;
    }
    // Nothing is followed: both links keep their targets, the real file keeps its text, and
    // absent.json is not created through the dangling link.
    EXPECT_EQ(fs::read_symlink(at("link.json")), at("real.json"));
    EXPECT_EQ(fs::read_symlink(at("dangling.json")), at("absent.json"));
    EXPECT_EQ(readText(at("real.json")), "real\n");
    EXPECT_FALSE(fs::exists(at("absent.json")));
    EXPECT_TRUE(fs::is_directory(at("dir.json")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Durable, AtomicFileIntoAMissingDirectoryFailsWithThePlatformError) {
    const Status status = atomicFile(at("absent/managed.json"), asBytes("{}"), 0644);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().notFound());
    // The error names a temporary in the missing directory, so the temporary is created beside the
    // target, not elsewhere, and the failure keeps its not-found classification.
    EXPECT_TRUE(status.error().text().starts_with("open " + at("absent/.vexa-write-"))) << status.error().text();
}

// A write that fails half-way (the file size limit stops it) must leave the
// target as it was and no temporary file behind. It runs in a child process
// so the limit cannot touch the test itself.
TEST_F(Durable, FailedWriteLeavesTargetAndNoTemporaryFile) {
    writeText(at("managed.json"), "before\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes write fail with EFBIG instead of
        // killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 4096-byte limit against a 100000-byte payload makes the write stop part-way.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const Status status = atomicFile(at("managed.json"), Bytes(100000, 'x'), 0644);
        // The child reports through its exit code: 0 only when the failure came from writing the
        // temporary file with the file-too-large text. _exit skips the test framework's teardown
        // in the child.
        const bool expected = !status && status.error().text().starts_with("write " + at(".vexa-write-")) &&
                              status.error().text().ends_with(": File too large");
        ::_exit(expected ? 0 : 1);
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "the write should fail with EFBIG";
    // After the failed write, the parent sees the old content intact and no temporary left.
    EXPECT_EQ(readText(at("managed.json")), "before\n");
    EXPECT_TRUE(leftovers().empty());
}

// A new file whose write fails half-way leaves nothing under its name, both
// where it is written unnamed and where it is written under its name (here
// the named way is forced by hiding /proc, through which unnamed files get
// their name, in a private mount namespace of the child; that needs root).
TEST_F(Durable, FailedWriteOfANewFileLeavesNoFile) {
    // The unnamed pass runs first, so if the named pass is skipped for lack of root, the unnamed
    // results stay.
    for (const bool named : {false, true}) {
        if (named && ::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a private mount namespace";
        SCOPED_TRACE(named ? "written under its name" : "written unnamed");
        const std::string path = at(named ? "named.crt" : "unnamed.crt");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // unshare gives the child its own mount namespace; making / recursively private keeps
            // the tmpfs mounted over /proc from reaching the host. Exit code 2 marks a failure of
            // this setup, apart from 1 for a wrong write result.
            if (named &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                ::_exit(2);
            }
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The directory handle's create is called directly, and its expected error names the
            // final path, not a temporary.
            Result<vexa::fs::Dir> dir = vexa::fs::Dir::open(dir_);
            if (!dir) ::_exit(3);
            const Status status = dir->create(named ? "named.crt" : "unnamed.crt", Bytes(100000, 'x'), 0644);
            const bool expected = !status && status.error().text() == "write " + path + ": File too large";
            ::_exit(expected ? 0 : 1);
        }
        int wait = 0;
        ASSERT_EQ(::waitpid(child, &wait, 0), child);
        // An exit code of 2 means the named path was never forced, so the pass stops instead of
        // checking a meaningless result.
        ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) != 2) << "could not hide /proc";
        EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "the write should fail with EFBIG";
        // Neither way of writing may leave an empty or partial file under the final name.
        EXPECT_FALSE(fs::exists(path)) << "an empty or partial file stays";
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Durable, SyncDirectory) {
    EXPECT_EQ(outcome(syncDirectory(dir_)), "ok");
    const Status missing = syncDirectory(at("absent"));
    ASSERT_FALSE(missing);
    // The error text is the operation, the path and the strerror text, joined with a space and a
    // colon.
    EXPECT_EQ(missing.error().text(), "open " + at("absent") + ": No such file or directory");
}

TEST_F(Durable, LockIsExclusiveUntilReleased) {
    // The state path lies under a home tree that does not exist yet, so lockState has to create
    // the missing directories.
    const std::string state = at("home/.local/share/vexa-certificate-installer");
    const std::string lockPath = state + "/operation.lock";
    Umask mask(022);
    Result<StateLock> first = lockState(state, Scope::user);
    ASSERT_TRUE(first) << first.error().text();
    // Under umask 022 a plain mkdir would give 0755, so 0700 shows the mode is set explicitly.
    EXPECT_EQ(modeOf(state), 0700u) << "the missing state directory is created";
    EXPECT_EQ(first->path(), lockPath);
    EXPECT_EQ(readText(lockPath), "VEXA certificate installer operation in progress\n");
    // 49 bytes is exactly the length of the marker line, so the file holds that line and nothing
    // more.
    EXPECT_EQ(fs::file_size(lockPath), 49u);
    EXPECT_EQ(modeOf(lockPath), 0600u);

    // The inode is recorded before the refused attempt, so the test can tell that the losing call
    // neither removed nor recreated the held file.
    struct stat held {};
    ASSERT_EQ(::stat(lockPath.c_str(), &held), 0);
    Result<StateLock> second = lockState(state, Scope::user);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL");
    struct stat after {};
    ASSERT_EQ(::stat(lockPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, held.st_ino) << "the held lock is left as it was";

    // Release removes the file, and after that the lock can be taken again.
    EXPECT_TRUE(first->release());
    EXPECT_FALSE(fs::exists(lockPath));
    Result<StateLock> third = lockState(state, Scope::user);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(fs::exists(lockPath));
}

TEST_F(Durable, ReleaseRemovesTheLockExactlyOnce) {
    const std::string lockPath = at("operation.lock");
    {
        Result<StateLock> lock = lockState(dir_, Scope::user);
        ASSERT_TRUE(lock) << lock.error().text();
        // A second release of a released lock succeeds without touching the file a later holder
        // owns. Moving a lock hands over holding, so the moved-from object is no longer held.
        EXPECT_TRUE(lock->release());
        // Another run takes the lock now; neither a second release nor the
        // destructor of the released lock may remove it.
        Result<StateLock> other = lockState(dir_, Scope::user);
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_TRUE(lock->release());
        StateLock moved = std::move(*other);
        EXPECT_FALSE(other->held());
        EXPECT_TRUE(moved.held());
        // Reassigning other destroys the moved-from StateLock; the next lockState fails, so the
        // file survived that destruction.
        other = lockState(dir_, Scope::user);  // still held by `moved`
        EXPECT_FALSE(other);
        EXPECT_TRUE(moved.release());
        EXPECT_TRUE(moved.release());
        // The foreign lock written after both releases must survive the destructors at the end of
        // the scope, since neither object holds it.
        writeText(lockPath, "someone else's lock\n");
    }
    EXPECT_EQ(readText(lockPath), "someone else's lock\n");

    // A lock that its holder never released goes when the holder ends.
    fs::remove(lockPath);
    {
        Result<StateLock> forgotten = lockState(dir_, Scope::user);
        ASSERT_TRUE(forgotten) << forgotten.error().text();
    }
    EXPECT_FALSE(fs::exists(lockPath));
}

// Only a lock file that is still there after the release is held: one that
// someone removed meanwhile is released; one that cannot be removed stays,
// and the error says why.
TEST_F(Durable, AReleaseThatFindsNoLockIsAReleaseAndOneThatCannotRemoveItSaysWhy) {
    const std::string lockPath = at("operation.lock");
    Result<StateLock> vanished = lockState(dir_, Scope::user);
    ASSERT_TRUE(vanished) << vanished.error().text();
    // When the file is removed behind the holder's back, release still succeeds and the object
    // counts as not held.
    fs::remove(lockPath);
    EXPECT_EQ(outcome(vanished->release()), "ok");
    EXPECT_FALSE(vanished->held());

    Result<StateLock> stuck = lockState(dir_, Scope::user);
    ASSERT_TRUE(stuck) << stuck.error().text();
    fs::remove(lockPath);
    // A directory in the lock's place makes removal fail with EISDIR; the error appends that cause
    // to the lock code, and the directory keeps refusing later attempts.
    fs::create_directory(lockPath);
    EXPECT_EQ(outcome(stuck->release()),
              "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL: remove " + lockPath + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(lockPath));
    EXPECT_FALSE(lockState(dir_, Scope::user)) << "what stayed still stops the next run";
}

TEST_F(Durable, LockRefusals) {
    // Anything already named operation.lock, and custody failures, refuse the lock.
    ASSERT_EQ(::mkdir(at("withdir").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("withdir/operation.lock").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("withlink").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("withlink/operation.lock").c_str()), 0);
    ASSERT_EQ(::mkdir(at("wide").c_str(), 0700), 0);
    // chmod after mkdir sets 0750 regardless of the umask; group access alone makes the user-scope
    // directory fail custody.
    ASSERT_EQ(::chmod(at("wide").c_str(), 0750), 0);

    struct Case {
        const char* dir;
        Scope scope;
        const char* expected;
    };
    for (const Case& c : {
             Case{"withdir", Scope::user, "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL"},
             Case{"withlink", Scope::user, "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL"},
             Case{"wide", Scope::user, "STATE_DIRECTORY_CUSTODY_INVALID"},
         }) {
        Result<StateLock> lock = lockState(at(c.dir), c.scope);
        EXPECT_EQ(lock ? "ok" : lock.error().text(), c.expected) << c.dir << " " << c.scope;
    }
    // A refusal changes nothing: the directory stays, no lock appears in wide, and the dangling
    // link's target is not created.
    EXPECT_TRUE(fs::is_directory(at("withdir/operation.lock")));
    EXPECT_FALSE(fs::exists(at("wide/operation.lock")));
    EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(Durable, SystemScopeLockCreatesARootDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a system-scope state directory is root's";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string state = at("var/lib/vexa-certificate-installer");
    Umask mask(022);
    // Under umask 022 the created ancestor and the state directory come out 0755 and the lock
    // 0600. After release, a group-writable 0775 state directory is refused.
    Result<StateLock> lock = lockState(state, Scope::system);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(modeOf(at("var")), 0755u);
    EXPECT_EQ(modeOf(state), 0755u);
    EXPECT_EQ(modeOf(state + "/operation.lock"), 0600u);
    EXPECT_TRUE(lock->release());
    ASSERT_EQ(::chmod(state.c_str(), 0775), 0);
    Result<StateLock> refused = lockState(state, Scope::system);
    EXPECT_EQ(refused ? "ok" : refused.error().text(), "STATE_DIRECTORY_CUSTODY_INVALID");
}

// A lock that cannot be created for any reason but an existing one says
// why after the code, so an operator is not sent looking for a lock file
// that is not there. The state directory is a small file system of its own
// inside a private mount namespace: read-only, or out of inodes.
TEST_F(Durable, LockFailureOtherThanAnExistingLockNamesItsCause) {
    VEXA_REQUIRE_ROOT();
    // Each case mounts a small tmpfs over the state directory inside the sandbox, so the mount
    // never reaches the host.
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const std::string state = box->scratch() + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);

    struct Case {
        const char* name;
        unsigned long flags;
        const char* options;
        const char* cause;
    };
    for (const Case& c : {
             // A read-only mount gives EROFS. With nr_inodes=1 no inode is left for the lock file,
             // which gives ENOSPC.
             Case{"read-only", MS_RDONLY, "mode=0700", "Read-only file system"},
             Case{"no inode left", 0, "mode=0700,nr_inodes=1", "No space left on device"},
         }) {
        SCOPED_TRACE(c.name);
        const test::SandboxResult r = box->run([&] {
            ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", c.flags, c.options), 0) << std::strerror(errno);
            Result<StateLock> lock = lockState(state, Scope::user);
            ASSERT_FALSE(lock);
            // The cause follows the lock code, so an operator sees the lock was never created, not
            // that one is held.
            EXPECT_EQ(lock.error().text(), "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL: open " + state +
                                               "/operation.lock: " + c.cause);
            EXPECT_FALSE(fs::exists(state + "/operation.lock"));
        });
        // Assertions made inside the sandbox reach the test only through passed() and report().
        EXPECT_TRUE(r.passed()) << r.report();
    }
}

}  // namespace
}  // namespace vexa
