// vexa-certificate-follow run whole inside a private mount namespace (/etc
// overlaid, a throwaway user added there): what it writes, what a second run
// and undo do, and what it refuses with nothing written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/installer_fixture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The throwaway user appended to the overlaid passwd and group. Its uid also serves as its gid.
constexpr const char* userName = "vexafollow";
constexpr uid_t userId = 64231;
// The NSS tool that the tests use to list databases. SetUp skips the test when it is missing.
constexpr const char* certutil = "/usr/bin/certutil";
constexpr const char* policyFile = "/etc/firefox/policies/policies.json";
constexpr const char* nodeScript = "/etc/profile.d/vexa-certificate-follow-node.sh";
// The follow program's own record of what it did, which undo empties.
constexpr const char* ledger = "/var/lib/vexa-certificate-installer/follow.json";

// One run of the follow program: its exit status, its standard output parsed as a JSON receipt
// (parse errors do not throw), and the full report used in failure messages.
struct FollowRun {
    int exitCode = -1;
    Json receipt;
    std::string text;
    // "consumer action" of every step of the receipt.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        // Missing fields become empty strings, and a receipt without "actions" gives an empty
        // list.
        for (const auto& a : receipt.value("actions", Json::array())) {
            out.push_back(a.value("consumer", "") + " " + a.value("action", ""));
        }
        return out;
    }
};

class FollowSystem : public ::testing::Test {
protected:
    // Namespaces and overlays need root.
    void SetUp() override {
        VEXA_REQUIRE_ROOT();
        if (!fs::exists(certutil)) GTEST_SKIP() << certutil << " is missing (package libnss3-tools)";
        prepare();
    }

    // A fresh namespace view: /etc overlaid, the catalog, the user and its home.
    void prepare() {
        // The old sandbox is destroyed before the new one is made. RefusalsWriteNothing calls
        // prepare once per case, so each case starts from a clean overlay.
        box.reset();
        auto made = test::Sandbox::create({.overlayEtc = true});
        ASSERT_TRUE(made) << made.error().text();
        box.emplace(std::move(*made));
        home = box->scratch() + "/home";
        const std::string catalogDir = box->scratch() + "/catalog";
        fs::create_directories(catalogDir);
        catalog = test::writeCatalog(catalogDir, chain.active());
        // Mode 0644 makes the catalog files readable by every user.
        for (const auto& entry : fs::directory_iterator(catalogDir)) ::chmod(entry.path().c_str(), 0644);
        fs::create_directories(home);
        // The home belongs to the throwaway user with mode 0700. The "home owned by another user"
        // case changes its owner afterwards.
        ASSERT_EQ(::chown(home.c_str(), userId, userId), 0);
        ::chmod(home.c_str(), 0700);
        const std::string h = home;
        // The lambda runs inside the namespace, so the appended lines land in the overlaid /etc.
        // Fields: name, x, uid, gid, empty GECOS, home, shell.
        const test::SandboxResult r = box->run([h] {
            const std::string id = std::to_string(userId);
            std::ofstream("/etc/passwd", std::ios::app)
                << userName << ":x:" << id << ":" << id << "::" << h << ":/bin/sh\n";
            std::ofstream("/etc/group", std::ios::app) << userName << ":x:" << id << ":\n";
        });
        ASSERT_TRUE(r.passed()) << r.report();
    }

    // Runs the follow binary with args. The catalog path and its pin are appended unless
    // withCatalog is false, as it is for every undo here.
    FollowRun follow(std::vector<std::string> args, bool withCatalog = true) const {
        std::vector<std::string> argv{VEXA_FOLLOW};
        argv.insert(argv.end(), args.begin(), args.end());
        if (withCatalog) {
            for (const std::string& a :
                 {std::string("--catalog"), catalog.path, std::string("--catalog-sha256"), catalog.sha256}) {
                argv.push_back(a);
            }
        }
        const test::SandboxResult r = box->runProgram({.argv = argv, .env = env()});
        // A setup failure is reported but does not stop the test.
        EXPECT_TRUE(r.setupError.empty()) << r.report();
        return {r.exitCode, Json::parse(r.out, nullptr, false), r.report()};
    }
    // One fixed, minimal environment for every program run, so the host's environment cannot
    // change the results.
    std::vector<std::string> env() const { return {"HOME=/root", "LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }
    // A shell command's standard output inside the namespace.
    std::string shell(const std::string& command) const {
        const test::SandboxResult r = box->runProgram({.argv = {"/bin/sh", "-c", command}, .env = env()});
        EXPECT_EQ(r.exitCode, 0) << r.report();
        return r.out;
    }
    // Runs the installer itself with system scope, which writes the managed root that the followed
    // consumers read.
    void install(const std::string& command) const {
        const test::SandboxResult r =
            box->runProgram({.argv = {VEXA_BINARY, command, "--catalog", catalog.path, "--catalog-sha256",
                                      catalog.sha256, "--scope", "system"},
                             .env = env()});
        ASSERT_EQ(r.exitCode, 0) << r.report();
    }
    // The upper layer of /etc and /var/lib: everything the runs wrote there.
    std::map<std::string, std::string> written() const {
        auto etc = test::treeOf(box->upperDir("/etc"));
        for (const auto& [k, v] : test::treeOf(box->upperDir("/var/lib"))) etc["/var/lib/" + k] = v;
        return etc;
    }
    // The NSS database in the user's home that "follow chromium" writes.
    std::string database() const { return home + "/.local/share/pki/nssdb"; }

    // Held in an optional so prepare can destroy the sandbox and replace it.
    std::optional<test::Sandbox> box;
    std::string home;
    test::ChainCatalogs chain;
    test::WrittenCatalog catalog;
};

// Chromium's database gets the module as the user, reading the managed root
// and nothing else; the installer's later install reaches it; a second run
// changes nothing; undo takes the module out again.
TEST_F(FollowSystem, ChromiumFollowsOnlyTheManagedRootsOfItsUser) {
    const FollowRun first = follow({"follow", "chromium", "--user", userName});
    ASSERT_EQ(first.exitCode, 0) << first.text;
    EXPECT_EQ(first.actions(), std::vector<std::string>{"chromium created"});
    // The followed file is named after the root digest.
    const std::string managed = "/usr/local/share/ca-certificates/vexa-managed-" + chain.rootDigest + ".crt";
    EXPECT_EQ(first.receipt["followed"], Json::array({managed})) << "the root only, not the intermediate";
    const std::string pkcs11 = shell("cat " + database() + "/pkcs11.txt");
    // pkcs11.txt must hold a module entry whose paths parameter is exactly the managed root file.
    EXPECT_NE(pkcs11.find("name=VEXA managed roots\nparameters=paths=" + managed + "\n"), std::string::npos) << pkcs11;
    // stat prints one uid per line in argument order: database file, module file, directory.
    EXPECT_EQ(shell("stat -c %u " + database() + "/cert9.db " + database() + "/pkcs11.txt " + database()),
              std::to_string(userId) + "\n" + std::to_string(userId) + "\n" + std::to_string(userId) + "\n");

    const std::string listing = "certutil -L -h all -d sql:" + database();
    // The module reads the managed file, which exists only once the installer has written it.
    EXPECT_EQ(shell(listing).find("Installer Test Root"), std::string::npos) << "nothing before the install";
    install("install");
    const std::string after = shell(listing);
    EXPECT_NE(after.find("Installer Test Root"), std::string::npos) << after;
    // The trust flags certutil prints for a trusted root.
    EXPECT_NE(after.find("CT,C,C"), std::string::npos) << after;
    EXPECT_EQ(after.find("Installer Test Issuing"), std::string::npos) << after;
    // A local root of the machine that the catalog does not hold stays out.
    for (const auto& entry : fs::directory_iterator("/usr/local/share/ca-certificates")) {
        const std::string stem = entry.path().stem().string();
        EXPECT_EQ(after.find(stem + ":"), std::string::npos) << stem << " reached the database:\n" << after;
    }

    // Hashes every database file so the second run can be shown to leave the bytes alone.
    const auto before = shell("sha256sum " + database() + "/*");
    const FollowRun second = follow({"follow", "chromium", "--user", userName});
    EXPECT_EQ(second.exitCode, 0) << second.text;
    EXPECT_EQ(second.actions(), std::vector<std::string>{"chromium unchanged"});
    EXPECT_EQ(shell("sha256sum " + database() + "/*"), before);

    const FollowRun undo = follow({"undo", "chromium"}, false);
    ASSERT_EQ(undo.exitCode, 0) << undo.text;
    EXPECT_EQ(undo.actions(), std::vector<std::string>{"chromium removed"});
    EXPECT_EQ(shell("cat " + database() + "/pkcs11.txt").find("VEXA"), std::string::npos);
    EXPECT_EQ(shell(listing).find("Installer Test Root"), std::string::npos);
    // undo empties the entries of the follow ledger.
    EXPECT_EQ(Json::parse(shell("cat " + std::string(ledger)))["entries"], Json::array());
    // A second undo succeeds with nothing to do.
    const FollowRun again = follow({"undo", "chromium"}, false);
    EXPECT_EQ(again.exitCode, 0) << again.text;
    EXPECT_TRUE(again.actions().empty()) << again.text;
}

// Firefox's policy file: merged, kept on a second run, undone to the Delete
// form; a file someone changed since is left alone.
TEST_F(FollowSystem, FirefoxPolicyIsMergedAndUndoneToTheDeleteForm) {
    // An unrelated policy that must survive both follow and undo.
    const std::string other = R"({"policies": {"DisableTelemetry": true}})";
    shell("mkdir -p /etc/firefox/policies && printf '%s' '" + other + "' > " + policyFile);
    const FollowRun first = follow({"follow", "firefox", "--whole-system-store"});
    ASSERT_EQ(first.exitCode, 0) << first.text;
    EXPECT_EQ(first.actions(), std::vector<std::string>{"firefox written"});
    const Json merged = Json::parse(shell(std::string("cat ") + policyFile));
    EXPECT_EQ(merged["policies"]["DisableTelemetry"], true);
    const Json add = merged["policies"]["SecurityDevices"]["Add"];
    ASSERT_EQ(add.size(), 1U) << merged.dump();
    // The single Add entry points at the p11-kit trust module.
    EXPECT_TRUE(add["VEXA system trust store"].get<std::string>().ends_with("/p11-kit-trust.so"));
    // The merged file is owned by root with mode 644.
    EXPECT_EQ(shell(std::string("stat -c '%u %a' ") + policyFile), "0 644\n");

    const std::string bytes = shell(std::string("sha256sum ") + policyFile);
    const FollowRun second = follow({"follow", "firefox", "--whole-system-store"});
    EXPECT_EQ(second.actions(), std::vector<std::string>{"firefox unchanged"});
    EXPECT_EQ(shell(std::string("sha256sum ") + policyFile), bytes);

    const FollowRun undo = follow({"undo", "firefox"}, false);
    ASSERT_EQ(undo.exitCode, 0) << undo.text;
    // undo rewrites the file with a Delete entry instead of removing it, so the action is
    // "written".
    EXPECT_EQ(undo.actions(), std::vector<std::string>{"firefox written"});
    EXPECT_FALSE(undo.receipt["notes"].empty()) << "the residue is named";
    EXPECT_EQ(Json::parse(shell(std::string("cat ") + policyFile)),
              Json::parse(R"({"policies": {"DisableTelemetry": true,
                  "SecurityDevices": {"Delete": ["VEXA system trust store"]}}})"));

    // Followed again, then changed by someone else: undo leaves it alone.
    ASSERT_EQ(follow({"follow", "firefox", "--whole-system-store"}).exitCode, 0);
    // Flips DisableTelemetry to false, so the file no longer matches what follow wrote.
    shell(std::string("sed -i 's/true/false/' ") + policyFile);
    const std::string changed = shell(std::string("cat ") + policyFile);
    const FollowRun refused = follow({"undo", "firefox"}, false);
    // Exit status 2 and a left_alone action, with the file exactly as sed left it.
    EXPECT_EQ(refused.exitCode, 2) << refused.text;
    EXPECT_EQ(refused.actions(), std::vector<std::string>{"firefox left_alone"});
    EXPECT_EQ(shell(std::string("cat ") + policyFile), changed);
}

// node's login-shell script: written, kept, removed; a changed one stays.
TEST_F(FollowSystem, NodeScriptIsWrittenAndRemoved) {
    const FollowRun first = follow({"follow", "node", "--whole-system-store"});
    ASSERT_EQ(first.exitCode, 0) << first.text;
    EXPECT_EQ(first.actions(), std::vector<std::string>{"node created"});
    // env -i clears the environment, so the script's default value applies.
    EXPECT_EQ(shell(std::string("env -i HOME=/root sh -c '. ") + nodeScript + "; echo $NODE_EXTRA_CA_CERTS'"),
              "/etc/ssl/certs/ca-certificates.crt\n");
    EXPECT_EQ(
        shell(std::string("env -i NODE_EXTRA_CA_CERTS=/mine sh -c '. ") + nodeScript + "; echo $NODE_EXTRA_CA_CERTS'"),
        "/mine\n")
        << "a setting of the environment stays";
    EXPECT_EQ(follow({"follow", "node", "--whole-system-store"}).actions(), std::vector<std::string>{"node unchanged"});
    const FollowRun undo = follow({"undo", "node"}, false);
    EXPECT_EQ(undo.actions(), std::vector<std::string>{"node removed"});
    EXPECT_EQ(shell(std::string("test -e ") + nodeScript + " && echo there || echo gone"), "gone\n");

    ASSERT_EQ(follow({"follow", "node", "--whole-system-store"}).exitCode, 0);
    // One appended line makes the script differ from what follow wrote.
    shell(std::string("echo '# mine' >> ") + nodeScript);
    const FollowRun left = follow({"undo", "node"}, false);
    EXPECT_EQ(left.exitCode, 2) << left.text;
    EXPECT_EQ(shell(std::string("tail -n 1 ") + nodeScript), "# mine\n");
    // And follow will not write over a script it did not write.
    const FollowRun foreign = follow({"follow", "node", "--whole-system-store"});
    EXPECT_EQ(foreign.exitCode, 1) << foreign.text;
    // rfind from position 0 matches only at the start, so this checks that the error begins with
    // the code.
    EXPECT_EQ(foreign.receipt.value("error", "").rfind("FOLLOW_FILE_EXISTS_NOT_WRITTEN_BY_FOLLOW", 0), 0U)
        << foreign.text;
}

// A dry run reports what it would write and writes nothing, not even the
// state directory.
TEST_F(FollowSystem, DryRunWritesNothing) {
    // Taken before the run so the comparison below covers every file the dry run could have
    // written.
    const auto before = written();
    const FollowRun dry =
        follow({"follow", "chromium", "firefox", "node", "--user", userName, "--whole-system-store", "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.text;
    EXPECT_EQ(dry.actions(),
              (std::vector<std::string>{"chromium would_write", "firefox would_write", "node would_write"}));
    EXPECT_EQ(written(), before);
    // The home stays empty: not even the NSS directory is created.
    EXPECT_TRUE(fs::is_empty(home));
}

// Bad input: a clear code, the exit status, and nothing written anywhere.
TEST_F(FollowSystem, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::string prepare;  // a shell command run first (@HOME: the user's home)
        std::vector<std::string> args;
        int exitCode;
        std::string code;
    };
    const std::string u = std::to_string(userId);
    const std::string pol = "mkdir -p /etc/firefox/policies && ";
    // Usage errors exit 64 and the others exit 1. In the last case chromium alone would succeed,
    // yet the firefox refusal must leave chromium's files unwritten too.
    const std::vector<Case> cases = {
        {"unknown consumer", "", {"follow", "opera"}, 64, "FOLLOW_CONSUMER_UNKNOWN"},
        {"firefox without the whole store", "", {"follow", "firefox"}, 64, "FOLLOW_WHOLE_SYSTEM_STORE_REQUIRED"},
        {"chromium without a user", "", {"follow", "chromium"}, 64, "FOLLOW_USER_REQUIRED"},
        {"unknown user", "", {"follow", "chromium", "--user", "nobody-here"}, 1, "FOLLOW_USER_UNKNOWN"},
        {"policy file not JSON",
         pol + "echo '{oops' > " + policyFile,
         {"follow", "firefox", "--whole-system-store"},
         1,
         "FOLLOW_POLICY_FILE_INVALID"},
        {"policy file a link",
         pol + "echo '{}' > /etc/firefox/p.json && ln -s /etc/firefox/p.json " + policyFile,
         {"follow", "firefox", "--whole-system-store"},
         1,
         "FOLLOW_POLICY_FILE_UNSAFE"},
        {"policy file not root's",
         pol + "echo '{}' > " + policyFile + " && chown " + u + " " + policyFile,
         {"follow", "firefox", "--whole-system-store"},
         1,
         "FOLLOW_POLICY_FILE_UNSAFE"},
        {"policy directory others can write",
         pol + "chmod 0777 /etc/firefox/policies",
         {"follow", "firefox", "--whole-system-store"},
         1,
         "FOLLOW_POLICY_DIRECTORY_UNSAFE"},
        {"profile directory a link",
         "mkdir -p @HOME/elsewhere && ln -s elsewhere @HOME/.pki",
         {"follow", "chromium", "--user", userName},
         1,
         "FOLLOW_PROFILE_PATH_IS_LINK"},
        {"home owned by another user",
         "chown 0 @HOME",
         {"follow", "chromium", "--user", userName},
         1,
         "FOLLOW_HOME_OWNED_BY_ANOTHER_USER"},
        {"a later consumer refused",
         pol + "echo '[' > " + policyFile,
         {"follow", "chromium", "firefox", "--user", userName, "--whole-system-store"},
         1,
         "FOLLOW_POLICY_FILE_INVALID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox per case, so files from one case never reach the next.
        prepare();
        std::string command = c.prepare;
        // Replaces every "@HOME" (5 characters) with the real home path, searching again from the
        // start after each replacement.
        for (std::size_t at = command.find("@HOME"); at != std::string::npos; at = command.find("@HOME")) {
            command.replace(at, 5, home);
        }
        if (!command.empty()) shell(command);
        const auto homeBefore = test::treeOf(home);
        const auto before = written();
        const FollowRun r = follow(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.text;
        // The code is looked for in the full report, not only in the receipt.
        EXPECT_NE(r.text.find(c.code), std::string::npos) << r.text;
        EXPECT_EQ(written(), before);
        // Checked apart from the overlays because the home lives in the scratch area, not under
        // /etc or /var/lib.
        EXPECT_EQ(test::treeOf(home), homeBefore);
    }
}

// A database that a writer holds (SQLite's reserved lock on cert9.db) is
// refused with nothing written.
TEST_F(FollowSystem, ADatabaseInUseByAWriterIsRefused) {
    // An NSS database at a different path in the home, created with an empty password and handed
    // to the user.
    const std::string db = home + "/.pki/nssdb";
    shell("mkdir -p " + db + " && certutil -N -d sql:" + db + " --empty-password && chown -R " +
          std::to_string(userId) + " " + home + "/.pki");
    const std::string pkcs11 = shell("cat " + db + "/pkcs11.txt");
    const std::string follower = VEXA_FOLLOW;
    const std::string path = catalog.path;
    const std::string pin = catalog.sha256;
    // Inside the namespace: a non-blocking fcntl write lock is taken on the byte that the existing
    // comment names, and follow is run while the lock is held. fcntl locks belong to the process,
    // so the child sees the conflict.
    const test::SandboxResult r = box->run([&] {
        const int fd = ::open((db + "/cert9.db").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000001;  // the reserved byte: a writer's transaction
        lock.l_len = 1;
        ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
        auto run = test::runProgram(
            {follower, "follow", "chromium", "--user", userName, "--catalog", path, "--catalog-sha256", pin});
        ASSERT_TRUE(run);
        // Standard error must name both the code and the database path.
        EXPECT_EQ(run->exitCode, 1) << run->err;
        EXPECT_NE(run->err.find("FOLLOW_DATABASE_IN_USE_BY_WRITER: " + db), std::string::npos) << run->err;
        ::close(fd);
    });
    EXPECT_TRUE(r.passed()) << r.report();
    // The refused run left the module list exactly as certutil created it.
    EXPECT_EQ(shell("cat " + db + "/pkcs11.txt"), pkcs11);
}

}  // namespace
}  // namespace vexa
