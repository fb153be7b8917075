#include "store/native.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::outcome;
using test::readText;

// Stand-in utilities in a temporary tree; root is needed for a root-owned one.
class NativeUtility : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a utility must be root-owned to run";
        char pattern[] = "/tmp/vexa-native-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string utility(const std::string& name, const std::string& body, mode_t mode = 0755, uid_t owner = 0) const {
        const std::string path = at(name);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string dir_;
};

TEST_F(NativeUtility, OnlyARootOwnedRegularFileClosedToOthersRuns) {
    const std::string good = utility("good", "exit 0");
    const std::string foreign = utility("foreign", "exit 0", 0755, 12345);
    ASSERT_EQ(::mkdir(at("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
    fs::create_symlink(good, at("link-good"));
    fs::create_symlink(foreign, at("link-foreign"));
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
        EXPECT_EQ(!status && status.error().isUnavailable(), c.unavailable) << c.path;
    }
}

TEST_F(NativeUtility, FailuresNameTheUtilityAndKeepTheCause) {
    const std::string failing = utility("sbin/update-ca-certificates", "echo noise; echo more >&2; exit 1");
    const Status status = nativeCommand(failing, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "NATIVE_UTILITY_FAILED: update-ca-certificates: exit status 1");
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->text(), "exit status 1");
    EXPECT_FALSE(status.error().isUnavailable());

    const std::string hanging = utility("bin/hang", "sleep 60");
    const Status timed = nativeCommand(hanging, {}, std::chrono::seconds(1));
    EXPECT_EQ(outcome(timed), "NATIVE_UTILITY_FAILED: hang: killed after the 1 s time limit");
}

TEST_F(NativeUtility, ArgumentsReachTheUtility) {
    const std::string trust = utility("bin/update-ca-trust", "printf '%s|' \"$0\" \"$@\" > " + at("args"));
    ASSERT_EQ(outcome(nativeCommand(trust, {"extract"})), "ok");
    EXPECT_EQ(readText(at("args")), trust + "|extract|");
    ASSERT_EQ(outcome(nativeCommand(trust, {})), "ok");
    EXPECT_EQ(readText(at("args")), trust + "|");
}

}  // namespace
}  // namespace vexa
