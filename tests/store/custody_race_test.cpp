// Races against the custody proofs: a component of a proven path is swapped
// at the exact moment between the proof and the use (the file layer's race
// seam), and the work must land on the object that was proven, or be refused,
// never on the swapped-in one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x509_parse.hpp"
#include "fs/fs.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"
#include "state/ledger.hpp"
#include "store/linux_store.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace sfs = std::filesystem;
using test::outcome;
using test::readText;
using test::writeText;

// Runs `swap` once, the first time the file layer reaches `point` for `path`.
class SwapAt {
public:
    SwapAt(std::string point, std::string path, std::function<void()> swap) {
        fs::setRaceHook([point = std::move(point), path = std::move(path), swap = std::move(swap), done = false](
                            std::string_view at, std::string_view where) mutable {
            if (done || at != point || where != path) return;
            done = true;
            swap();
        });
    }
    ~SwapAt() { fs::setRaceHook(nullptr); }
    SwapAt(const SwapAt&) = delete;
    SwapAt& operator=(const SwapAt&) = delete;
};

void makeDir(const std::string& path, mode_t mode = 0700) {
    sfs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class CustodyRace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-race-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { sfs::remove_all(base_); }
    std::string at(const std::string& rel) const { return base_ + "/" + rel; }
    std::string base_;
};

// The parent of the state directory is swapped for a link to a decoy after
// the walk: the lock is still taken, and later removed, in the directory
// that was proven.
TEST_F(CustodyRace, ALinkSwappedInAfterTheWalkIsNotFollowed) {
    makeDir(at("home/state"));
    makeDir(at("decoy/state"));
    SwapAt swap("walked", at("home/state"), [&] {
        ASSERT_EQ(::rename(at("home").c_str(), at("proven").c_str()), 0);
        ASSERT_EQ(::symlink(at("decoy").c_str(), at("home").c_str()), 0);
    });
    Result<StateLock> lock = lockState(at("home/state"), Scope::user);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(sfs::exists(at("proven/state/operation.lock")));
    EXPECT_FALSE(sfs::exists(at("decoy/state/operation.lock")));

    // The ledger, too, goes through the proven directory.
    ASSERT_EQ(outcome(writeLedger(lock->directory(), emptyLedger(Scope::user))), "ok");
    EXPECT_TRUE(sfs::exists(at("proven/state/managed.json")));
    EXPECT_FALSE(sfs::exists(at("decoy/state/managed.json")));

    ASSERT_EQ(outcome(lock->release()), "ok");
    EXPECT_FALSE(sfs::exists(at("proven/state/operation.lock")));
}

// The state directory itself is replaced by another directory: the reading
// that follows the proof is of the proven one.
TEST_F(CustodyRace, ADirectorySwappedForAnotherIsNotUsed) {
    makeDir(at("home/state"));
    ASSERT_EQ(outcome(writeLedger(at("home/state"), emptyLedger(Scope::user))), "ok");
    SwapAt swap("walked", at("home/state"), [&] {
        ASSERT_EQ(::rename(at("home/state").c_str(), at("home/proven").c_str()), 0);
        makeDir(at("home/state"));
        writeText(at("home/state/managed.json"), "{\"planted\": true}\n");
        ASSERT_EQ(::chmod(at("home/state/managed.json").c_str(), 0600), 0);
    });
    Result<Ledger> ledger = readLedger(at("home/state"), Scope::user);
    ASSERT_TRUE(ledger) << ledger.error().text();
    EXPECT_EQ(*ledger, emptyLedger(Scope::user));
}

// A certificate the store would remove is swapped, after it was looked at,
// for a hard link to another file: the removal is refused and the other
// file keeps its content and its name.
TEST_F(CustodyRace, AHardLinkSwappedInIsNotRemoved) {
    const std::string home = at("home");
    makeDir(home, 0755);
    LinuxStore store({.scope = Scope::user, .dir = home + "/state", .anchors = home + "/state/roots"});
    const test::TestCert root = test::makeRoot({.commonName = "Race Root"});
    Certificate certificate;
    certificate.ID = "race-root";
    certificate.SHA256 = digest(root.der);
    certificate.Role = Role::root;
    certificate.IssuerID = "race-root";
    certificate.DER = root.der;
    if (auto parsed = x509::parseCertificate(root.der)) certificate.Parsed = *parsed;
    Result<Entry> added = store.Add(certificate);
    ASSERT_TRUE(added) << added.error().text();

    const std::string victim = at("victim.pem");
    const std::string victimText = encodeCertificatePem(root.der);
    writeText(victim, victimText);
    SwapAt swap("looked", added->Location, [&] {
        ASSERT_EQ(::unlink(added->Location.c_str()), 0);
        ASSERT_EQ(::link(victim.c_str(), added->Location.c_str()), 0);
    });
    EXPECT_EQ(outcome(store.Remove(*added)), "INPUT_CHANGED");
    EXPECT_EQ(readText(victim), victimText);
    struct stat status {};
    ASSERT_EQ(::stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 2u) << "the victim's own name and the swapped-in link both remain";
}

// The anchor directory is proven root-owned and closed, then swapped for a
// link to a directory anyone could have prepared: the certificate is
// written into the proven directory only. Needs a root-owned tree with no
// /tmp on the way, so it runs in a private mount namespace under /var/lib.
TEST(CustodyRaceAnchor, AddWritesIntoTheProvenAnchorDirectory) {
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([] {
        const std::string base = "/var/lib/vexa-anchor-race";
        for (const char* dir : {"", "/trust", "/trust/anchors", "/state"}) makeDir(base + dir, 0755);
        makeDir(base + "/planted", 0777);
        LinuxStore store({.scope = Scope::system,
                          .dir = base + "/state",
                          .anchors = base + "/trust/anchors",
                          .update = "/bin/true",
                          .bundle = base + "/bundle.pem"});
        const test::TestCert root = test::makeRoot({.commonName = "Anchor Race Root"});
        Certificate certificate;
        certificate.ID = "anchor-root";
        certificate.SHA256 = digest(root.der);
        certificate.Role = Role::root;
        certificate.IssuerID = "anchor-root";
        certificate.DER = root.der;
        if (auto parsed = x509::parseCertificate(root.der)) certificate.Parsed = *parsed;

        SwapAt swap("walked", base + "/trust/anchors", [&] {
            ASSERT_EQ(::rename((base + "/trust").c_str(), (base + "/proven").c_str()), 0);
            ASSERT_EQ(::symlink((base + "/planted").c_str(), (base + "/trust").c_str()), 0);
        });
        Result<Entry> added = store.Add(certificate);
        ASSERT_TRUE(added) << added.error().text();
        const std::string name = "vexa-managed-" + certificate.SHA256 + ".crt";
        EXPECT_TRUE(sfs::exists(base + "/proven/anchors/" + name));
        EXPECT_TRUE(sfs::is_empty(base + "/planted"));
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

}  // namespace
}  // namespace vexa
