/*
 * Tests the custody checks for state and anchor directories: checkRootOwner, ensureStateDirectory,
 * ensureStateDirectoryWithin, checkStateDirectoryBeforeCreation and safeAnchorDirectory. Most
 * tests run as root in a fresh 0755 directory under /tmp, skipping otherwise. They build
 * directories with exact modes and owners through makeDir and compare outcome() codes. The state
 * directory's own type, mode and owner are judged before its ancestors are walked, and optional
 * creation makes missing levels with the scope's mode. The anchor walk refuses the sticky /tmp, so
 * it runs in a sandbox under /var/lib.
 */
#include "state/custody.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

using test::EffectiveUser;
using test::modeOf;
using test::outcome;

// Non-root ids. chown takes numeric ids without an account behind them.
constexpr uid_t operatorUid = 12345;
constexpr uid_t strangerUid = 12346;

// A directory with exactly this mode and owner (chmod after chown, which may clear bits).
void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
    // mkdir's mode is filtered by the umask, so the exact mode comes from the chmod below.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Creates an empty regular file, or truncates an existing one, asserting that both open and close
// succeed.
void touch(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fclose(file), 0) << path;
}

// A root-owned 0755 directory under /tmp (itself root-owned and sticky 1777).
class CustodyTree : public testing::Test {
protected:
    // Only root can hand directories to other uids, so the fixture skips otherwise.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage foreign owners";
        char pattern[] = "/tmp/vexa-custody-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // mkdtemp creates the directory private (0700); widening it to 0755 gives the ancestor
        // walk a root-owned directory that others cannot write.
        root_ = pattern;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
    // A skipped test never set root_, so there is nothing to remove.
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    std::string at(const std::string& relative) const { return root_ + "/" + relative; }

    std::string root_;
};

// The 0777 mode does not stop the check; a nonzero st_uid does.
TEST(Custody, CheckRootOwnerLooksAtTheOwner) {
    struct stat status {};
    status.st_mode = S_IFREG | 0777;
    EXPECT_EQ(outcome(checkRootOwner(status)), "ok");
    status.st_uid = operatorUid;
    EXPECT_EQ(outcome(checkRootOwner(status)), "NATIVE_PATH_NOT_ROOT_OWNED");
}

// User scope: 0700 passes, and 0750, 0701 and 0755 fail. System scope: 0755 and 0700 pass, and
// 0775 and 0757 fail. A directory owned by another uid fails at either scope.
TEST_F(CustodyTree, StateDirectoryTypeModeAndOwner) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        Scope scope;
        const char* expected;
    };
    const Case cases[] = {
        {"sys0755", 0755, 0, Scope::system, "ok"},
        {"sys0775", 0775, 0, Scope::system, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"sys0757", 0757, 0, Scope::system, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"sys0700", 0700, 0, Scope::system, "ok"},
        {"usr0700", 0700, 0, Scope::user, "ok"},
        {"usr0755", 0755, 0, Scope::user, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"usr0750", 0750, 0, Scope::user, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"usr0701", 0701, 0, Scope::user, "STATE_DIRECTORY_CUSTODY_INVALID"},
        // Any scope but the system one, a text outside the vocabulary included, has the user rules.
        {"System0755", 0755, 0, parseTerm<Scope>("System"), "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"sysForeign", 0755, operatorUid, Scope::system, "STATE_DIRECTORY_OWNER_INVALID"},
        {"usrForeign", 0700, operatorUid, Scope::user, "STATE_DIRECTORY_OWNER_INVALID"},
        // The mode is judged before the owner.
        {"sysForeign0775", 0775, operatorUid, Scope::system, "STATE_DIRECTORY_CUSTODY_INVALID"},
    };
    // Each case gets its own directory. The mode is read back afterwards to show that a check
    // without creation changes nothing.
    for (const Case& c : cases) {
        makeDir(at(c.name), c.mode, c.owner);
        EXPECT_EQ(outcome(ensureStateDirectory(at(c.name), c.scope, false)), c.expected) << c.name;
        EXPECT_EQ(modeOf(at(c.name)), c.mode) << c.name << ": nothing is repaired";
    }

    // A link to a good directory and a regular file are refused as such.
    ASSERT_EQ(::symlink(at("sys0755").c_str(), at("link").c_str()), 0);
    EXPECT_EQ(outcome(ensureStateDirectory(at("link"), Scope::system, false)), "STATE_DIRECTORY_CUSTODY_INVALID");
    // Creation does not replace or follow the link.
    EXPECT_EQ(outcome(ensureStateDirectory(at("link"), Scope::system, true)), "STATE_DIRECTORY_CUSTODY_INVALID");
    touch(at("file"));
    // A regular file at the path fails the type check.
    EXPECT_EQ(outcome(ensureStateDirectory(at("file"), Scope::system, false)), "STATE_DIRECTORY_CUSTODY_INVALID");
    // Trailing and repeated slashes name the same directory.
    EXPECT_EQ(outcome(ensureStateDirectory(root_ + "//sys0755/", Scope::system, false)), "ok");
}

// The state directory itself is fine in each case, so the verdict comes from its parent. A
// root-owned sticky 1777 parent passes; a group-writable parent or one owned by another uid fails.
// A symlinked ancestor is STATE_ANCESTOR_INVALID.
TEST_F(CustodyTree, AncestorWalk) {
    makeDir(at("sticky"), 01777);
    makeDir(at("sticky/state"), 0700);
    makeDir(at("open"), 0775);
    makeDir(at("open/state"), 0700);
    makeDir(at("stranger"), 0755, strangerUid);
    makeDir(at("stranger/state"), 0700);
    makeDir(at("real"), 0755);
    makeDir(at("real/state"), 0700);
    ASSERT_EQ(::symlink(at("real").c_str(), at("linked").c_str()), 0);

    struct Case {
        const char* path;
        const char* expected;
    };
    for (const Case& c : {
             Case{"sticky/state", "ok"},
             Case{"open/state", "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
             Case{"stranger/state", "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
             Case{"real/state", "ok"},
             Case{"linked/state", "STATE_ANCESTOR_INVALID"},
         }) {
        EXPECT_EQ(outcome(ensureStateDirectory(at(c.path), Scope::user, false)), c.expected) << c.path;
    }
}

// The state directory's own faults come before its ancestors', wherever
// the walk goes: proving the state directory itself, or a directory inside
// it (the store's "roots" and "chain"), whose walk passes through it.
TEST_F(CustodyTree, TheStateDirectoryIsJudgedBeforeItsAncestorsAndBeforeWhatItHolds) {
    struct Case {
        const char* name;
        const char* parentMode;  // "open" (0777), "stranger", "link" (to a good parent), "fine"
        mode_t stateMode;
        uid_t stateOwner;
        bool stateIsLink;  // the state directory a link to a private directory of the same owner
        const char* expected;
    };
    const Case cases[] = {
        {"link", "fine", 0700, 0, true, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"open to others", "fine", 0755, 0, false, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"foreign owner", "fine", 0700, strangerUid, false, "STATE_DIRECTORY_OWNER_INVALID"},
        {"parent open", "open", 0700, 0, false, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"parent foreign", "stranger", 0700, 0, false, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
        {"parent a link", "link", 0700, 0, false, "STATE_ANCESTOR_INVALID"},
        // Two faults at once: the state directory's own is named.
        {"link under an open parent", "open", 0700, 0, true, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"open under a foreign parent", "stranger", 0750, 0, false, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"foreign under an open parent", "open", 0700, strangerUid, false, "STATE_DIRECTORY_OWNER_INVALID"},
        {"open behind a linked parent", "link", 0755, 0, false, "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"foreign behind a linked parent", "link", 0700, strangerUid, false, "STATE_DIRECTORY_OWNER_INVALID"},
        {"all good", "fine", 0700, 0, false, "ok"},
    };
    // Numbered bases keep each case's tree apart.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = at("case" + std::to_string(n++));
        makeDir(base, 0755);
        const std::string parentMode = c.parentMode;
        std::string parent = base + "/parent";
        // parent becomes a relative link to real, and the directories below are built in real
        // directly. The checked path through "parent" then crosses the link.
        if (parentMode == "link") {
            makeDir(base + "/real", 0755);
            ASSERT_EQ(::symlink("real", parent.c_str()), 0);
            parent = base + "/real";
        } else {
            makeDir(parent, parentMode == "open" ? 0777 : 0755, parentMode == "stranger" ? strangerUid : 0);
        }
        // For a linked state directory, the real one is named private and state becomes a relative
        // link to it, so the checked path ends in a link.
        const std::string real = parent + (c.stateIsLink ? "/private" : "/state");
        makeDir(real, c.stateMode, c.stateOwner);
        // A roots directory of the same owner, so the within-check below has something to find.
        makeDir(real + "/roots", 0700, c.stateOwner);
        if (c.stateIsLink) {
            ASSERT_EQ(::symlink("private", (parent + "/state").c_str()), 0);
        }

        // Always spelled through base/parent, so the linked-parent cases reach state through the
        // link.
        const std::string state = base + "/parent/state";
        EXPECT_EQ(outcome(ensureStateDirectory(state, Scope::user, false)), c.expected) << "the state directory";
        // Creation on a refused directory gives the same code as the plain check.
        EXPECT_EQ(outcome(ensureStateDirectory(state, Scope::user, true)), c.expected) << "with creation";
        EXPECT_EQ(outcome(ensureStateDirectoryWithin(state, state + "/roots", Scope::user, false)), c.expected)
            << "a directory inside it";
        // Missing inside a refused state directory: still the state directory's code.
        const std::string missing = state + "/chain";
        // When the state directory passes, the missing chain surfaces as the lstat error.
        // Otherwise the state directory's code is reported instead.
        EXPECT_EQ(outcome(ensureStateDirectoryWithin(state, missing, Scope::user, false)),
                  std::string(c.expected) == "ok" ? "lstat " + missing + ": No such file or directory" : c.expected);
        // real is where chain would land if anything had been made.
        EXPECT_FALSE(std::filesystem::exists(real + "/chain")) << "nothing created without creation";
    }

    // The directory inside has the state directory's rules once the state directory passed.
    makeDir(at("good"), 0700);
    // 0750 inside a passing 0700 state directory fails at user scope but passes at system scope.
    // The inner directory is held to the same scope rules.
    makeDir(at("good/roots"), 0750);
    // chain is a link, refused even at system scope.
    ASSERT_EQ(::symlink("/tmp", at("good/chain").c_str()), 0);
    EXPECT_EQ(outcome(ensureStateDirectoryWithin(at("good"), at("good/roots"), Scope::user, false)),
              "STATE_DIRECTORY_CUSTODY_INVALID");
    EXPECT_EQ(outcome(ensureStateDirectoryWithin(at("good"), at("good/roots"), Scope::system, false)), "ok");
    EXPECT_EQ(outcome(ensureStateDirectoryWithin(at("good"), at("good/chain"), Scope::system, false)),
              "STATE_DIRECTORY_CUSTODY_INVALID");
}

// Ancestors owned by the operator who runs pass at user scope when closed (0755). A group-writable
// one and a sticky 1777 one still fail. A sticky parent passed in AncestorWalk only because root
// owned it.
TEST_F(CustodyTree, OperatorOwnedPlacesAtBothScopes) {
    makeDir(at("home"), 0755, operatorUid);
    makeDir(at("home/state"), 0700, operatorUid);
    makeDir(at("wide"), 0775, operatorUid);
    makeDir(at("wide/state"), 0700, operatorUid);
    makeDir(at("shared"), 01777, operatorUid);
    makeDir(at("shared/state"), 0700, operatorUid);
    makeDir(at("system"), 0755, operatorUid);

    // The checks below are made with operatorUid as the effective user.
    EffectiveUser user(operatorUid);
    EXPECT_EQ(outcome(ensureStateDirectory(at("home/state"), Scope::user, false)), "ok");
    EXPECT_EQ(outcome(ensureStateDirectory(at("wide/state"), Scope::user, false)),
              "STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
    EXPECT_EQ(outcome(ensureStateDirectory(at("shared/state"), Scope::user, false)),
              "STATE_ANCESTOR_WRITABLE_OR_FOREIGN");
    // At system scope the directory must be root's, even for the operator who runs.
    EXPECT_EQ(outcome(ensureStateDirectory(at("system"), Scope::system, false)), "STATE_DIRECTORY_OWNER_INVALID");
}

// Without creation, a missing level surfaces as the system's lstat error, recognizable through
// notFound(), and nothing is made.
TEST_F(CustodyTree, MissingDirectoryWithoutCreationIsTheSystemError) {
    const std::string path = at("absent/state");
    const auto status = ensureStateDirectory(path, Scope::user, false);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().notFound());
    EXPECT_EQ(status.error().text(), "lstat " + path + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(at("absent")));
}

// Every missing level at user scope is created 0700, while the existing home keeps its 0711.
TEST_F(CustodyTree, CreationMakesEveryMissingLevelWithTheScopeMode) {
    makeDir(at("home"), 0711);
    const std::string state = at("home/.local/share/vexa-certificate-installer");
    ASSERT_EQ(outcome(ensureStateDirectory(state, Scope::user, true)), "ok");
    for (const char* level : {"home/.local", "home/.local/share", "home/.local/share/vexa-certificate-installer"}) {
        EXPECT_EQ(modeOf(at(level)), 0700u) << level;
    }
    EXPECT_EQ(modeOf(at("home")), 0711u) << "an existing level is left as it is";

    // Under umask 027 the system levels come out 0750, so the umask is not overridden at system
    // scope.
    const mode_t previous = ::umask(027);
    const auto system = ensureStateDirectory(at("sys/a/b"), Scope::system, true);
    ::umask(previous);
    ASSERT_EQ(outcome(system), "ok");
    EXPECT_EQ(modeOf(at("sys")), 0750u) << "the umask applies";
    EXPECT_EQ(modeOf(at("sys/a/b")), 0750u);

    // Creation stays when a later check fails, and an existing directory keeps its mode.
    EXPECT_EQ(outcome(ensureStateDirectory(at("sys/a/b"), Scope::user, true)), "STATE_DIRECTORY_CUSTODY_INVALID");
    // The 0750 made for system scope fails the user rules and is left as it was.
    EXPECT_EQ(modeOf(at("sys/a/b")), 0750u);
}

// The check before creation answers what creation would answer, and
// creates nothing: each case is checked first, then created for real.
TEST_F(CustodyTree, TheCheckBeforeCreationAgreesWithCreationAndCreatesNothing) {
    // Each case is checked without creation first. The test then confirms that nothing appeared
    // and runs the creating call, expecting the same code. existing/state at 0750 fails at user
    // scope but passes at system scope.
    makeDir(at("fine"), 0755);
    makeDir(at("open"), 0775);
    makeDir(at("stranger"), 0755, strangerUid);
    makeDir(at("sticky"), 01777);
    makeDir(at("existing"), 0755);
    makeDir(at("existing/state"), 0750);
    struct Case {
        const char* path;
        Scope scope;
        const char* expected;
    };
    for (const Case& c : {
             Case{"fine/a/b/state", Scope::user, "ok"},
             Case{"sticky/state", Scope::user, "ok"},
             Case{"fine/state", Scope::system, "ok"},
             Case{"open/a/state", Scope::user, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
             Case{"open/state", Scope::system, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
             Case{"stranger/state", Scope::user, "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
             Case{"existing/state", Scope::user, "STATE_DIRECTORY_CUSTODY_INVALID"},
             Case{"existing/state", Scope::system, "ok"},
         }) {
        // termText gives the scope's text, so each failure names its case.
        SCOPED_TRACE(std::string(c.path) + " " + std::string(termText(c.scope)));
        const bool existed = std::filesystem::exists(at(c.path));
        EXPECT_EQ(outcome(checkStateDirectoryBeforeCreation(at(c.path), c.scope)), c.expected);
        EXPECT_EQ(std::filesystem::exists(at(c.path)), existed) << "nothing created";
        EXPECT_EQ(outcome(ensureStateDirectory(at(c.path), c.scope, true)), c.expected);
    }
}

// mkdir under a regular file fails with ENOTDIR, and the error text names the level where it
// failed.
TEST_F(CustodyTree, CreationFailureIsTheSystemError) {
    touch(at("file"));
    const auto below = ensureStateDirectory(at("file/state"), Scope::user, true);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().text(), "mkdir " + at("file") + ": Not a directory");
    EXPECT_EQ(below.error().errnum(), ENOTDIR);
}

TEST_F(CustodyTree, RelativePathsAreRefusedBeforeAnythingIsCreated) {
    char previous[PATH_MAX];
    // The cwd is saved and moved into root_. A relative path that was acted on would then land
    // under root_, where the last check looks.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const auto state = ensureStateDirectory("home/.local/share/vexa", Scope::user, true);
    const auto anchor = safeAnchorDirectory("anchors");
    // An empty path is refused like a relative one.
    const auto empty = ensureStateDirectory("", Scope::user, true);
    ASSERT_EQ(::chdir(previous), 0);

    EXPECT_EQ(outcome(state), "STATE_ANCESTOR_INVALID");
    EXPECT_EQ(outcome(anchor), "LINUX_ANCHOR_DIRECTORY_INVALID");
    EXPECT_EQ(outcome(empty), "STATE_ANCESTOR_INVALID");
    // Nothing appeared under root_, so the refusal came before any creation.
    EXPECT_FALSE(std::filesystem::exists(at("home")));
}

TEST_F(CustodyTree, AnchorDirectoryItselfIsCheckedBeforeItsAncestors) {
    // These fail at the directory itself, before the walk reaches /tmp (1777).
    makeDir(at("foreign"), 0755, operatorUid);
    makeDir(at("foreignOpen"), 0775, operatorUid);
    makeDir(at("open"), 0757);
    ASSERT_EQ(::symlink("/usr", at("link").c_str()), 0);
    struct Case {
        const char* path;
        const char* expected;
    };
    for (const Case& c : {
             // A foreign owner alone gives NATIVE_PATH_NOT_ROOT_OWNED. Foreign and group-writable
             // together give LINUX_ANCHOR_DIRECTORY_INVALID, so the mode is judged before the
             // owner.
             Case{"foreign", "NATIVE_PATH_NOT_ROOT_OWNED"},
             Case{"foreignOpen", "LINUX_ANCHOR_DIRECTORY_INVALID"},
             Case{"open", "LINUX_ANCHOR_DIRECTORY_INVALID"},
             Case{"link", "LINUX_ANCHOR_DIRECTORY_INVALID"},
             Case{"missing", "LINUX_ANCHOR_DIRECTORY_INVALID"},
         }) {
        EXPECT_EQ(outcome(safeAnchorDirectory(at(c.path))), c.expected) << c.path;
    }
    // A root-owned sticky ancestor (/tmp) is never good enough for an anchor.
    makeDir(at("fine"), 0755);
    // This directory is fine in itself, so only the walk up through the sticky /tmp can refuse it.
    EXPECT_EQ(outcome(safeAnchorDirectory(at("fine"))), "LINUX_ANCHOR_DIRECTORY_INVALID");
}

// The anchor walk needs a tree whose every ancestor is closed (no /tmp on the
// way): it is built under /var/lib inside a private mount namespace.
TEST(CustodyAnchor, WalkUpToTheRoot) {
    // The sandbox and /var/lib need root.
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    // The lambda returns void, so its ASSERT_EQ calls can stop it early; the result reports back
    // whether it passed.
    const test::SandboxResult result = box->run([] {
        const std::string base = "/var/lib/vexa-anchor-walk";
        makeDir(base, 0755);
        makeDir(base + "/good", 0755);
        makeDir(base + "/sticky", 01777);
        makeDir(base + "/sticky/anchors", 0755);
        makeDir(base + "/stranger", 0755, strangerUid);
        makeDir(base + "/stranger/anchors", 0755);
        makeDir(base + "/state", 01777);
        makeDir(base + "/state/dir", 0755);
        ASSERT_EQ(::symlink((base + "/good").c_str(), (base + "/linked").c_str()), 0);
        makeDir(base + "/good/anchors", 0755);

        EXPECT_EQ(outcome(safeAnchorDirectory(base + "/good/anchors")), "ok");
        // A sticky ancestor fails the anchor walk even when root owns it.
        EXPECT_EQ(outcome(safeAnchorDirectory(base + "/sticky/anchors")), "LINUX_ANCHOR_DIRECTORY_INVALID");
        // An ancestor owned by another uid gives the owner code.
        EXPECT_EQ(outcome(safeAnchorDirectory(base + "/stranger/anchors")), "NATIVE_PATH_NOT_ROOT_OWNED");
        // A linked ancestor fails the walk.
        EXPECT_EQ(outcome(safeAnchorDirectory(base + "/linked/anchors")), "LINUX_ANCHOR_DIRECTORY_INVALID");
        // A system path is expected to pass as the host's own directories stand.
        EXPECT_EQ(outcome(safeAnchorDirectory("/usr/local/share/ca-certificates")), "ok");
        // The same root-owned sticky directory passes the state walk.
        EXPECT_EQ(outcome(ensureStateDirectory(base + "/state/dir", Scope::system, false)), "ok");
        // The same sticky parent that passed the state walk above fails the anchor walk.
        EXPECT_EQ(outcome(safeAnchorDirectory(base + "/state/dir")), "LINUX_ANCHOR_DIRECTORY_INVALID");
    });
    EXPECT_TRUE(result.passed()) << result.report();
    // What the sandbox built under /var/lib does not remain on the host afterwards.
    EXPECT_FALSE(std::filesystem::exists("/var/lib/vexa-anchor-walk"));
}

}  // namespace
}  // namespace vexa
