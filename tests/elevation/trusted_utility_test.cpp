/*
 * Checks trustedUtility's verdict on a path. A root-owned regular file not writable by group or
 * others passes, even when reached through a symlink. A group- or other-writable file, a file of
 * another owner, and anything missing or not a regular file are each refused with their own code.
 * The test runs only as root, because it chowns files to root and to a foreign uid.
 */
#include "elevation/trusted_utility.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;

TEST(TrustedUtility, TypeModeAndOwnerInThatOrder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage root-owned and foreign files";
    char pattern[] = "/tmp/vexa-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Each file gets group 0, and its mode is set after chown, since chown may clear setuid bits.
    auto file = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    // 04755 is setuid root; the setuid bit alone must not count as writable.
    const std::string sudo = file("sudo", 04755, 0);
    fs::create_symlink(sudo, dir + "/link");
    fs::create_directory(dir + "/dir");

    struct Case {
        std::string path;
        std::string expected;
        bool unavailable = false;
    };
    const Case cases[] = {
        {sudo, "ok"},
        {dir + "/link", "ok"},
        {file("readonly", 0500, 0), "ok"},
        {file("group", 0775, 0), "NATIVE_UTILITY_WRITABLE_BY_OTHERS"},
        {file("other", 0757, 0), "NATIVE_UTILITY_WRITABLE_BY_OTHERS"},
        {file("foreign", 0755, 12345), "NATIVE_PATH_NOT_ROOT_OWNED"},
        // Writability is judged before the owner.
        {file("foreign-group", 0775, 12345), "NATIVE_UTILITY_WRITABLE_BY_OTHERS"},
        {dir + "/missing", "NATIVE_UTILITY_UNAVAILABLE: " + dir + "/missing", true},
        {dir + "/dir", "NATIVE_UTILITY_UNAVAILABLE: " + dir + "/dir", true},
        {"/dev/null", "NATIVE_UTILITY_UNAVAILABLE: /dev/null", true},
    };
    for (const Case& c : cases) {
        const auto status = trustedUtility(c.path);
        EXPECT_EQ(status ? "ok" : status.error().text(), c.expected) << c.path;
        // Only the missing, directory and device cases are flagged unavailable; mode and ownership
        // refusals are not.
        EXPECT_EQ(!status && status.error().isUnavailable(), c.unavailable) << c.path;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa
