#include "fs/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

using test::modeOf;
using test::outcome;
using test::readText;

// An empty directory for one test, removed afterwards.
class TestDir {
public:
    TestDir() {
        char pattern[] = "/tmp/vexa-fs-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    ~TestDir() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A new file and a replacement are made by the same routine, on either of
// its two ways: an unnamed file named once complete, or (without unnamed
// files) a file created under its name and then written. Runs inside a
// sandbox, on an empty tmpfs at `dir`.
void checkNewFiles(const std::string& dir, bool unnamed) {
    SCOPED_TRACE(unnamed ? "unnamed while written" : "written under its name");
    auto d = fs::Dir::open(dir);
    ASSERT_TRUE(d) << d.error().text();
    const mode_t previousMask = ::umask(077);

    // A new file: its mode under the umask, exactly its data; a taken name is
    // refused as the O_EXCL open and left alone.
    ASSERT_EQ(outcome(d->create("receipt.json", asBytes("{}\n"), 0644)), "ok");
    EXPECT_EQ(readText(dir + "/receipt.json"), "{}\n");
    EXPECT_EQ(modeOf(dir + "/receipt.json"), 0600u);
    EXPECT_EQ(outcome(d->create("receipt.json", asBytes("new\n"), 0600)), "open " + dir + "/receipt.json: File exists");
    EXPECT_EQ(readText(dir + "/receipt.json"), "{}\n");
    // Asked for exactly, the mode is the one given, whatever the umask.
    ASSERT_EQ(outcome(d->create("catalog.json", asBytes("[]\n"), 0644, std::nullopt, {}, fs::ModeRule::exact)), "ok");
    EXPECT_EQ(readText(dir + "/catalog.json"), "[]\n");
    EXPECT_EQ(modeOf(dir + "/catalog.json"), 0644u);

    // A replacement: exactly its mode whatever the umask.
    ASSERT_EQ(outcome(d->replace("managed.json", asBytes("one\n"), 0644)), "ok");
    ASSERT_EQ(outcome(d->replace("managed.json", asBytes("two\n"), 0640)), "ok");
    EXPECT_EQ(readText(dir + "/managed.json"), "two\n");
    EXPECT_EQ(modeOf(dir + "/managed.json"), 0640u);
    ::umask(previousMask);

    // Writes that the file size limit stops half-way: the replacement leaves
    // the old content and no temporary file; the new file is absent, both
    // where it was unnamed while written and where it was written under its
    // name (that partial file is removed).
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previousLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    const rlimit limit{4096, previousLimit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Status replaced = d->replace("managed.json", Bytes(100000, 'x'), 0644);
    const Status created = d->create("large.json", Bytes(100000, 'x'), 0644);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previousLimit), 0);

    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().text().starts_with("write " + dir + "/.vexa-write-")) << replaced.error().text();
    EXPECT_EQ(outcome(created), "write " + dir + "/large.json: File too large");
    EXPECT_EQ(readText(dir + "/managed.json"), "two\n");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"catalog.json", "managed.json", "receipt.json"}));
}

TEST(NewFiles, UnnamedUntilComplete) {
    VEXA_REQUIRE_ROOT();
    const TestDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto box = test::Sandbox::create({.hidden = {dir.path()}});
    ASSERT_TRUE(box) << box.error().text();
    const auto run = box->run([&] {
        ASSERT_TRUE(std::filesystem::exists("/proc/self/fd"));
        checkNewFiles(dir.path(), true);
    });
    EXPECT_TRUE(run.passed()) << run.report();
}

// Without /proc an unnamed file cannot be given a name, so files are created
// under their name; the same rules hold but for what a failed write leaves.
TEST(NewFiles, NamedWhereUnnamedFilesCannotBeLinked) {
    VEXA_REQUIRE_ROOT();
    const TestDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto box = test::Sandbox::create({.hidden = {dir.path(), "/proc"}});
    ASSERT_TRUE(box) << box.error().text();
    const auto run = box->run([&] {
        ASSERT_FALSE(std::filesystem::exists("/proc/self/fd"));
        checkNewFiles(dir.path(), false);
    });
    EXPECT_TRUE(run.passed()) << run.report();
}

}  // namespace
}  // namespace vexa
