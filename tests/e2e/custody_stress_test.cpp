// Installs and cleanups while another process swaps a directory on the way
// to the state directory for a symbolic link to a decoy, and back, in a
// tight loop. Runs may fail (a walk that meets the link refuses), but
// nothing may ever be written into the decoy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "installer_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Every path below `dir`, relative to it.
std::set<std::string> treeOf(const std::string& dir) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(fs::relative(entry.path(), dir));
    return paths;
}

// A child process that swaps `real` for a link to `decoy` and back until it
// is stopped; stopping it puts the real directory back in place.
class Swapper {
public:
    Swapper(std::string real, std::string decoy) : real_(std::move(real)), moved_(real_ + ".proven") {
        pid_ = ::fork();
        if (pid_ != 0) return;
        for (;;) {
            if (::rename(real_.c_str(), moved_.c_str()) == 0) {
                // A failed link only leaves the name missing for a moment,
                // which the swap means to show as well.
                [[maybe_unused]] const int linked = ::symlink(decoy.c_str(), real_.c_str());
                ::unlink(real_.c_str());
                ::rename(moved_.c_str(), real_.c_str());
            }
        }
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        struct stat status {};
        if (::lstat(real_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) ::unlink(real_.c_str());
        if (::lstat(moved_.c_str(), &status) == 0) ::rename(moved_.c_str(), real_.c_str());
    }

private:
    std::string real_;
    std::string moved_;
    pid_t pid_ = -1;
};

// Runs install and cleanup by turns for `budget`; every run must end with a
// receipt and exit status 0 or 1. Returns how many runs there were.
int runByTurns(const std::vector<std::string>& install, const std::vector<std::string>& cleanup,
               const std::vector<std::string>& env, std::chrono::seconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    int runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        auto r = test::runProgram(runs % 2 == 0 ? install : cleanup, env);
        EXPECT_TRUE(r) << r.error().text();
        if (!r) break;
        EXPECT_EQ(r->signal, 0) << r->err;
        EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 1) << r->err;
        test::parseReceipt(r->out);
        ++runs;
    }
    return runs;
}

// The decoy holds the same layout as the state directory, so a program that
// followed the link would find every directory it expects there.
void makeDecoy(const std::string& decoy, const std::vector<std::string>& inner, fs::perms perms) {
    for (const std::string& rel : inner) {
        fs::create_directories(decoy + "/" + rel);
        fs::permissions(decoy + "/" + rel, perms);
    }
    fs::permissions(decoy, perms);
}

TEST(CustodyStress, UserScopeNothingLandsInADecoy) {
    test::TempDir home;
    test::TempDir firstDir;
    test::TempDir secondDir;
    test::ChainCatalogs chain;
    const test::WrittenCatalog first = test::writeCatalog(firstDir.path(), chain.active());
    const test::WrittenCatalog second = test::writeCatalog(secondDir.path(), chain.retiring());
    const std::string local = home.path() + "/.local";
    const std::string decoy = home.path() + "/decoy";
    fs::create_directories(local + "/share/vexa-certificate-installer");
    for (const std::string& d : {local, local + "/share", local + "/share/vexa-certificate-installer"}) {
        fs::permissions(d, fs::perms::owner_all);
    }
    makeDecoy(decoy, {"share/vexa-certificate-installer/roots", "share/vexa-certificate-installer/chain"},
              fs::perms::owner_all);
    const std::set<std::string> before = treeOf(decoy);

    const std::vector<std::string> env{"HOME=" + home.path(), "LANG=C"};
    const auto argv = [&](const char* command, const test::WrittenCatalog& catalog) {
        return std::vector<std::string>{VEXA_BINARY,        command,        "--catalog", catalog.path,
                                        "--catalog-sha256", catalog.sha256, "--scope",   "user"};
    };
    int runs = 0;
    {
        Swapper swapper(local, decoy);
        runs = runByTurns(argv("install", first), argv("cleanup", second), env, std::chrono::seconds(3));
    }
    EXPECT_GT(runs, 0);
    EXPECT_EQ(treeOf(decoy), before) << "something was written through the link";
}

TEST(CustodyStress, SystemScopeNothingLandsInADecoy) {
    VEXA_REQUIRE_ROOT();
    test::TempDir firstDir;
    test::TempDir secondDir;
    test::ChainCatalogs chain;
    const test::WrittenCatalog first = test::writeCatalog(firstDir.path(), chain.active());
    const test::WrittenCatalog second = test::writeCatalog(secondDir.path(), chain.retiring());
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([&] {
        const std::string state = "/var/lib/vexa-certificate-installer";
        const std::string decoy = "/var/lib/vexa-decoy";
        fs::create_directories(state + "/chain");
        makeDecoy(decoy, {"chain"}, fs::perms::all);
        const std::set<std::string> before = treeOf(decoy);
        const auto argv = [&](const char* command, const test::WrittenCatalog& catalog) {
            return std::vector<std::string>{VEXA_BINARY,        command,        "--catalog", catalog.path,
                                            "--catalog-sha256", catalog.sha256, "--scope",   "system"};
        };
        int runs = 0;
        {
            Swapper swapper(state, decoy);
            runs = runByTurns(argv("install", first), argv("cleanup", second), {"LANG=C", "PATH=/usr/sbin:/usr/bin"},
                              std::chrono::seconds(5));
        }
        EXPECT_GT(runs, 0);
        EXPECT_EQ(treeOf(decoy), before) << "something was written through the link";
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

}  // namespace
}  // namespace vexa
