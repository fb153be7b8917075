/*
 * Checks how the elevated child is launched and where it keeps its files. childArguments and
 * elevatedRunArguments build the child's command line from Options. temporaryDirectory resolves
 * TMPDIR, and ElevationDirectory::create makes a private directory beneath it that the guard
 * removes on scope exit while armed. removeTree deletes a tree without following links.
 * TmpdirOverride changes TMPDIR for one block and restores it. ElevationDirectoryTest gives each
 * test a fresh mkdtemp base and deletes it afterwards, so TMPDIR can point there without touching
 * shared directories.
 */
#include "elevation/elevate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "elevation/elevation_directory.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// `dir` + "/vexa-installer-elevation-" + one or more decimal digits.
bool elevationDirectoryIn(const std::string& dir, const std::string& path) {
    const std::string prefix = dir + "/vexa-installer-elevation-";
    // At least one character must follow the prefix; otherwise find_first_not_of on an empty tail
    // returns npos and a name with no digits would pass.
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
    // Example with dir "/b": "/b/vexa-installer-elevation-42" matches, while
    // "/b/vexa-installer-elevation-4x" fails because 'x' is found as a non-digit.
    return path.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

using Args = std::vector<std::string>;

// Baseline options for the argument tests: an install with catalog and profile set and automatic
// scope. Each test then changes only the pin, signature, key or command.
Options installOptions() {
    Options o;
    o.Command = Command::install;
    o.Catalog = "/srv/vexa/catalog.json";
    o.Profile = Profile::pqc;
    o.Scope = Scope::automatic;
    return o;
}

// The expected lists show the trust arguments in a fixed order: pin, then signature, then key. The
// key appears whenever a signature is set, and never without one.
TEST(ChildArguments, FixedPartThenPinThenSignatureWithKey) {
    const std::string transport = "/tmp/vexa-installer-elevation-1/result.json";
    const Args fixed = {"install", "--catalog", "/srv/vexa/catalog.json", "--profile",           "pqc",
                        "--scope", "system",    "--elevated-child",       "--transport-receipt", transport};
    // Appends a case's optional tail to a copy of the fixed part, so each row states only what
    // differs.
    auto with = [&](Args tail) {
        Args all = fixed;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::string pin(64, 'a');

    struct Case {
        const char* name;
        std::string pin, signature, key;
        Args expected;
    };
    const Case cases[] = {
        {"nothing optional", "", "", "", fixed},
        {"pin only", pin, "", "", with({"--catalog-sha256", pin})},
        {"signature and key", "", "/srv/vexa/catalog.sig", "00ff",
         with({"--catalog-signature", "/srv/vexa/catalog.sig", "--catalog-public-key", "00ff"})},
        // The key follows the signature even when it is empty...
        {"signature without key", "", "/srv/vexa/catalog.sig", "",
         with({"--catalog-signature", "/srv/vexa/catalog.sig", "--catalog-public-key", ""})},
        // ...and never travels without it.
        {"key without signature", "", "", "00ff", fixed},
        {"everything", pin, "/srv/vexa/catalog.sig", "00ff",
         with({"--catalog-sha256", pin, "--catalog-signature", "/srv/vexa/catalog.sig", "--catalog-public-key",
               "00ff"})},
    };
    // Each row starts from fresh options, so a pin or key from the previous row cannot carry over.
    for (const Case& c : cases) {
        Options o = installOptions();
        o.Pin = c.pin;
        o.Signature = c.signature;
        o.PublicKey = c.key;
        EXPECT_EQ(childArguments(o, transport), c.expected) << c.name;
    }
}

// Sets every option that belongs to the operator's own run: dry run, no-elevate, receipt and
// transport. None of them may appear in the child's list, but the cleanup command itself is passed
// on.
TEST(ChildArguments, OperatorOnlyOptionsNeverReachTheChild) {
    Options o = installOptions();
    o.Command = Command::cleanup;
    o.Scope = Scope::automatic;  // the child always works at the system scope
    o.DryRun = true;
    o.NoElevate = true;
    o.Receipt = "/home/op/receipt.json";
    // The child's transport path must come from the second argument of childArguments, not from
    // this field.
    o.Transport = "/elsewhere/result.json";
    const Args args = childArguments(o, "/t/result.json");
    EXPECT_EQ(args, (Args{"cleanup", "--catalog", "/srv/vexa/catalog.json", "--profile", "pqc", "--scope", "system",
                          "--elevated-child", "--transport-receipt", "/t/result.json"}));
}

TEST(ChildArguments, SudoRunsTheExecutableWithoutAskingAfterDoubleDash) {
    Options o = installOptions();
    o.Pin = std::string(64, 'b');
    const Args args = elevatedRunArguments("/opt/vexa/vexa-certificate-installer", o, "/t/result.json");
    // 3u + 12u: three sudo-side arguments, then ten fixed child arguments plus the two for the
    // pin.
    ASSERT_EQ(args.size(), 3u + 12u);
    // -n stops sudo from prompting. -- ends sudo's own options, so the executable and everything
    // after it reach the child unread by sudo.
    EXPECT_EQ((Args{args.begin(), args.begin() + 3}), (Args{"-n", "--", "/opt/vexa/vexa-certificate-installer"}));
    EXPECT_EQ((Args{args.begin() + 3, args.end()}), childArguments(o, "/t/result.json"));
}

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirOverride {
public:
    // The previous value is saved before anything changes. A null value unsets TMPDIR; any other
    // value, including the empty string, sets it.
    explicit TmpdirOverride(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        if (value == nullptr) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", value, 1);
        }
    }
    // Restores exactly what was there at construction: the saved value, or no TMPDIR at all.
    ~TmpdirOverride() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Copies are deleted so that only one destructor restores the variable.
    TmpdirOverride(const TmpdirOverride&) = delete;
    TmpdirOverride& operator=(const TmpdirOverride&) = delete;

private:
    // An empty optional means TMPDIR was unset, which is different from set but empty.
    std::optional<std::string> saved_;
};

class ElevationDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so after the call the buffer holds the
        // created path.
        std::string pattern = (fs::temp_directory_path() / "vexa-elevation-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing if a test already removed or
        // altered the tree.
        fs::remove_all(base_, ec);
    }
    std::string base_;
};

// A TMPDIR naming a directory is returned as is. Unset and empty both give /tmp. A relative value
// is made absolute against the current directory.
TEST_F(ElevationDirectoryTest, TemporaryDirectoryFollowsTmpdir) {
    {
        TmpdirOverride tmp(base_.c_str());
        EXPECT_EQ(temporaryDirectory(), base_);
    }
    {
        TmpdirOverride tmp(nullptr);
        EXPECT_EQ(temporaryDirectory(), "/tmp");
    }
    {
        TmpdirOverride tmp("");
        EXPECT_EQ(temporaryDirectory(), "/tmp");
    }
    {
        // The child starts in "/": a relative TMPDIR must not reach it as relative.
        TmpdirOverride tmp("rel/tmp");
        // The expectation is built from the test's own working directory; for example, cwd /home/x
        // gives /home/x/rel/tmp.
        EXPECT_EQ(temporaryDirectory(), (fs::current_path() / "rel/tmp").string());
    }
}

TEST_F(ElevationDirectoryTest, CreatesNewPrivateDirectoriesWithDigitNames) {
    // The trailing slash checks that no doubled separator appears: elevationDirectoryIn expects
    // exactly base_ followed by a single "/vexa-installer-elevation-".
    TmpdirOverride tmp((base_ + "/").c_str());
    // With the mask cleared, a directory created with a wide mode would show that mode. The 0700
    // below must therefore come from the creation call itself. The old mask is restored before any
    // assertion can return early.
    const mode_t oldMask = ::umask(0);
    auto first = ElevationDirectory::create();
    auto second = ElevationDirectory::create();
    ::umask(oldMask);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(first->path(), second->path());
    for (const auto* dir : {&*first, &*second}) {
        EXPECT_TRUE(elevationDirectoryIn(base_, dir->path())) << dir->path();
        EXPECT_TRUE(dir->armed());
        struct stat status {};
        ASSERT_EQ(::lstat(dir->path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // 07777 keeps the setuid, setgid and sticky bits as well, so any extra bit fails the
        // check.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
}

// TMPDIR names a directory that does not exist, so mkdir fails with ENOENT. The message must read
// "mkdir <path>: " followed by the platform's error text.
TEST_F(ElevationDirectoryTest, CreationFailureIsThePlatformsWording) {
    TmpdirOverride tmp((base_ + "/missing").c_str());
    auto dir = ElevationDirectory::create();
    ASSERT_FALSE(dir);
    const std::string text = dir.error().text();
    const std::string cause = ": No such file or directory";
    ASSERT_TRUE(text.starts_with("mkdir ") && text.ends_with(cause)) << text;
    // substr(6, ...) drops the six-character "mkdir " and the cause suffix, leaving the attempted
    // path, which must still have the elevation name form.
    EXPECT_TRUE(elevationDirectoryIn(base_ + "/missing", text.substr(6, text.size() - 6 - cause.size()))) << text;
}

// Four guards leave one scope together. Armed ones remove their directory, the disarmed one leaves
// its directory and file, and disarm followed by arm removes again.
TEST_F(ElevationDirectoryTest, ArmedFlagDecidesRemovalOnEveryWayOut) {
    TmpdirOverride tmp(base_.c_str());
    std::string armedPath, disarmedPath, rearmedPath, movedPath;
    {
        auto armed = ElevationDirectory::create();
        auto disarmed = ElevationDirectory::create();
        auto rearmed = ElevationDirectory::create();
        ASSERT_TRUE(armed && disarmed && rearmed);
        armedPath = armed->path();
        disarmedPath = disarmed->path();
        rearmedPath = rearmed->path();
        // A file inside the directory shows that removal takes a whole tree, not just an empty
        // directory.
        std::ofstream(armedPath + "/result.json") << "{}";
        std::ofstream(disarmedPath + "/result.json") << "{}";
        disarmed->disarm();
        rearmed->disarm();
        rearmed->arm();

        // A moved guard hands its flag on: the directory goes once, with the new owner.
        auto source = ElevationDirectory::create();
        ASSERT_TRUE(source);
        movedPath = source->path();
        ElevationDirectory moved(std::move(*source));
        // After the move only the new guard is armed, so exactly one destructor acts on the path.
        EXPECT_FALSE(source->armed());
        EXPECT_TRUE(moved.armed());
    }
    EXPECT_FALSE(fs::exists(armedPath));
    EXPECT_FALSE(fs::exists(rearmedPath));
    EXPECT_FALSE(fs::exists(movedPath));
    EXPECT_TRUE(fs::exists(disarmedPath + "/result.json"));
}

// The tree holds directory links, a file link, a dangling link and a FIFO. removeTree must take
// the whole tree while the files behind the links survive.
TEST_F(ElevationDirectoryTest, RemovalNeverFollowsLinks) {
    // Something outside, reachable through links from inside the tree.
    const std::string outside = base_ + "/outside";
    fs::create_directories(outside + "/deep");
    std::ofstream(outside + "/keep.txt") << "keep";
    std::ofstream(outside + "/deep/keep.txt") << "keep";

    const std::string tree = base_ + "/tree";
    fs::create_directories(tree + "/a/b/c");
    std::ofstream(tree + "/a/b/c/file") << "x";
    std::ofstream(tree + "/result.json") << "{}";
    fs::create_directory_symlink(outside, tree + "/dirlink");
    fs::create_directory_symlink(outside + "/deep", tree + "/a/b/deeplink");
    fs::create_symlink(outside + "/keep.txt", tree + "/a/filelink");
    fs::create_symlink(base_ + "/dangling", tree + "/dangling");
    // The FIFO must be removed as well; opening one for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

    removeTree(tree);
    // symlink_status is used so that a link left behind at the tree's path would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_TRUE(fs::exists(outside + "/deep/keep.txt"));

    // A link in place of the directory itself: the link goes, its target stays.
    fs::create_directory_symlink(outside, base_ + "/toplink");
    removeTree(base_ + "/toplink");
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + "/toplink")));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

}  // namespace
}  // namespace vexa
