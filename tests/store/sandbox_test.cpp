// The sandbox that every system-scope test relies on: writes inside land in a
// throwaway layer, the machine's real trust store stays as it was, and the
// real update-ca-certificates regenerates only the throwaway bundle.
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/pem.hpp"
#include "store/native.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;

// These real paths are snapshotted before each test and compared afterwards.
constexpr const char* anchors = "/usr/local/share/ca-certificates";
constexpr const char* bundle = "/etc/ssl/certs/ca-certificates.crt";

// Every entry of a directory with its content (links by their target).
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> entries;
    // The error_code overload makes a missing directory yield an empty map instead of throwing.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename();
        // Symlinks are recorded as "-> target", so a change of link target shows up without
        // reading through the link.
        entries[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : readText(entry.path());
    }
    return entries;
}

// What the tests must never change on the machine itself.
struct RealTrust {
    // Default member initialisers run at construction, so declaring a RealTrust takes a snapshot
    // at that moment.
    std::map<std::string, std::string> anchorFiles = contents(anchors);
    std::string bundleText = readText(bundle);
    bool stateDirectory = fs::exists("/var/lib/vexa-certificate-installer");
};

void expectUnchanged(const RealTrust& before) {
    // A fresh snapshot taken now, compared against the one taken before.
    const RealTrust after;
    EXPECT_EQ(after.anchorFiles, before.anchorFiles);
    EXPECT_EQ(after.bundleText, before.bundleText);
    // The state directory must be absent afterwards, whatever it was before.
    EXPECT_FALSE(after.stateDirectory);
}

TEST(Sandbox, WritesLandInTheThrowawayLayerOnly) {
    VEXA_REQUIRE_ROOT();
    const RealTrust before;
    const std::string probe = std::string(anchors) + "/vexa-sandbox-probe.crt";
    std::string layers;
    {
        auto box = test::Sandbox::create();
        ASSERT_TRUE(box) << box.error().text();
        layers = fs::path(box->scratch()).parent_path();

        const test::SandboxResult first = box->run([&] {
            writeText(probe, "probe\n");
            fs::create_directories("/var/lib/vexa-certificate-installer/chain");
            EXPECT_EQ(readText(probe), "probe\n");
            // The real files stay visible below the overlay.
            for (const auto& [name, content] : before.anchorFiles) {
                EXPECT_EQ(readText(std::string(anchors) + "/" + name), content) << name;
            }
            // Distribution hooks are out of the way.
            EXPECT_TRUE(fs::is_empty("/etc/ca-certificates/update.d"));
        });
        EXPECT_TRUE(first.passed()) << first.report();
        // Checked from the parent after the child has exited; the real anchors and bundle must not
        // have moved.
        expectUnchanged(before);
        // upperDir maps a real path to its overlay upper directory, where the write is actually
        // stored.
        EXPECT_EQ(readText(box->upperDir(anchors) + "/vexa-sandbox-probe.crt"), "probe\n");
        EXPECT_TRUE(fs::is_directory(box->upperDir("/var/lib") + "/vexa-certificate-installer/chain"));

        // A later run of the same sandbox sees the earlier writes; a new sandbox does not.
        const test::SandboxResult again = box->run([&] { EXPECT_EQ(readText(probe), "probe\n"); });
        EXPECT_TRUE(again.passed()) << again.report();
        auto fresh = test::Sandbox::create();
        ASSERT_TRUE(fresh) << fresh.error().text();
        // A new sandbox gets its own empty layer, so the probe is absent.
        const test::SandboxResult clean = fresh->run([&] { EXPECT_FALSE(fs::exists(probe)); });
        EXPECT_TRUE(clean.passed()) << clean.report();
    }
    // The box went out of scope at the closing brace, so its layer tree must be gone.
    EXPECT_FALSE(fs::exists(layers)) << "the sandbox removes its layers";
}

TEST(Sandbox, AFailureInsideFailsTheRunWithItsMessage) {
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    // The failure is recorded in the forked child only; the parent sees it in the result.
    const test::SandboxResult failed = box->run([] { EXPECT_EQ(1 + 1, 3) << "inside-marker"; });
    EXPECT_FALSE(failed.passed());
    // An EXPECT failure in the child gives exit code 1, and its message ends up in out.
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.out.find("inside-marker"), std::string::npos) << failed.report();

    // The 300 ms limit is far below the 30 s sleep, so the run is cut off and marked as timed out.
    const test::SandboxResult slow = box->run([] { ::sleep(30); }, std::chrono::milliseconds(300));
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.passed());

    // create succeeds even with a bind target that does not exist; the failure appears at run time
    // as a setupError naming that target.
    auto broken = test::Sandbox::create({.binds = {{"/dev/null", "/nonexistent/vexa-target"}}});
    ASSERT_TRUE(broken) << broken.error().text();
    const test::SandboxResult unset = broken->run([] {});
    EXPECT_FALSE(unset.passed());
    EXPECT_NE(unset.setupError.find("/nonexistent/vexa-target"), std::string::npos) << unset.report();
}

TEST(Sandbox, RealUtilityRegeneratesOnlyTheThrowawayBundle) {
    VEXA_REQUIRE_ROOT();
    const RealTrust before;
    const test::TestCert root = test::makeRoot({.commonName = "VEXA Sandbox Probe Root"});
    const std::string pem = encodeCertificatePem(root.der);
    // Named like an installer-managed anchor, from the SHA-256 hex of the DER, with a .crt suffix.
    const std::string managed = std::string(anchors) + "/vexa-managed-" + test::sha256Hex(root.der) + ".crt";
    // Without this precondition, finding the PEM in the regenerated bundle would prove nothing.
    ASSERT_EQ(before.bundleText.find(pem), std::string::npos);

    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult added = box->run([&] {
        writeText(managed, pem);
        const Status refreshed = nativeCommand("/usr/sbin/update-ca-certificates", {});
        ASSERT_TRUE(refreshed) << refreshed.error().text();
        EXPECT_NE(readText(bundle).find(pem), std::string::npos) << "the regenerated bundle holds the new root";
    });
    EXPECT_TRUE(added.passed()) << added.report();
    expectUnchanged(before);
    // The regenerated bundle sits in the upper layer over /etc/ssl/certs.
    EXPECT_NE(readText(box->upperDir("/etc/ssl/certs") + "/ca-certificates.crt").find(pem), std::string::npos);

    const test::SandboxResult removed = box->run([&] {
        // The second run sees the file written by the first, because it shares the same upper
        // layer.
        ASSERT_EQ(::unlink(managed.c_str()), 0);
        const Status refreshed = nativeCommand("/usr/sbin/update-ca-certificates", {});
        ASSERT_TRUE(refreshed) << refreshed.error().text();
        EXPECT_EQ(readText(bundle).find(pem), std::string::npos) << "the removed root left the bundle";
    });
    EXPECT_TRUE(removed.passed()) << removed.report();
    expectUnchanged(before);
}

TEST(Sandbox, StandInUtilityAndOverlaidEtc) {
    VEXA_REQUIRE_ROOT();
    const RealTrust before;
    const std::string realUtility = readText("/usr/sbin/update-ca-certificates");
    auto box = test::Sandbox::create({.overlayEtc = true});
    ASSERT_TRUE(box) << box.error().text();
    const std::string fake = box->scratch() + "/update-ca-certificates";
    // The bound script records its argument count in /var/lib, which should read 0 here.
    writeText(fake, "#!/bin/sh\necho \"stand-in $#\" > /var/lib/vexa-stand-in-ran\n", 0755);
    box->bind(fake, "/usr/sbin/update-ca-certificates");

    const test::SandboxResult result = box->run([] {
        const Status ran = nativeCommand("/usr/sbin/update-ca-certificates", {});
        EXPECT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(readText("/var/lib/vexa-stand-in-ran"), "stand-in 0\n");
        writeText("/etc/vexa-sandbox-probe", "etc\n");
    });
    EXPECT_TRUE(result.passed()) << result.report();
    EXPECT_EQ(readText("/usr/sbin/update-ca-certificates"), realUtility);
    EXPECT_FALSE(fs::exists("/var/lib/vexa-stand-in-ran"));
    EXPECT_FALSE(fs::exists("/etc/vexa-sandbox-probe"));
    // With overlayEtc, writes to /etc also go to an upper layer.
    EXPECT_EQ(readText(box->upperDir("/etc") + "/vexa-sandbox-probe"), "etc\n");
    expectUnchanged(before);
}

TEST(Sandbox, KeptHooksAreTheMachinesOwn) {
    VEXA_REQUIRE_ROOT();
    const std::string hooks = "/etc/ca-certificates/update.d";
    if (!fs::is_directory(hooks)) GTEST_SKIP() << hooks << " is missing (package ca-certificates)";
    std::vector<std::string> real;
    for (const fs::directory_entry& entry : fs::directory_iterator(hooks)) real.push_back(entry.path().filename());
    std::sort(real.begin(), real.end());
    // keepHooks shows the machine's own hooks directory instead of an empty one.
    auto box = test::Sandbox::create({.overlayEtc = true, .keepHooks = true});
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([&] {
        std::vector<std::string> seen;
        for (const fs::directory_entry& entry : fs::directory_iterator(hooks)) seen.push_back(entry.path().filename());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, real);
        // Writes land in the overlay on /etc, as everywhere else there.
        writeText(hooks + "/vexa-sandbox-probe", "probe\n");
    });
    EXPECT_TRUE(result.passed()) << result.report();
    // The probe written through the overlay never reaches the real hooks directory.
    EXPECT_FALSE(fs::exists(hooks + "/vexa-sandbox-probe"));
}

TEST(Sandbox, HiddenUtilityAndDirectory) {
    VEXA_REQUIRE_ROOT();
    const RealTrust before;
    // Hidden paths appear missing inside the sandbox, or empty in the case of a directory.
    auto box = test::Sandbox::create({.hidden = {"/usr/sbin/update-ca-certificates", anchors}});
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([] {
        const Status ran = nativeCommand("/usr/sbin/update-ca-certificates", {});
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().text(), "NATIVE_UTILITY_UNAVAILABLE: /usr/sbin/update-ca-certificates");
        EXPECT_TRUE(ran.error().isUnavailable());
        EXPECT_TRUE(fs::is_directory(anchors));
        EXPECT_TRUE(fs::is_empty(anchors));
    });
    EXPECT_TRUE(result.passed()) << result.report();
    // Outside the sandbox, the hidden utility is still a regular file.
    EXPECT_TRUE(fs::is_regular_file("/usr/sbin/update-ca-certificates"));
    expectUnchanged(before);
}

TEST(Sandbox, ProgramsRunInsideWithTheirOutputCaptured) {
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult shell = box->runProgram(
        {.argv = {"/bin/sh", "-c", "echo out; echo err >&2; pwd; touch /var/lib/vexa-sandbox-program; exit 3"},
         .cwd = "/etc"});
    EXPECT_TRUE(shell.setupError.empty()) << shell.report();
    EXPECT_EQ(shell.exitCode, 3);
    // Stdout and stderr are captured separately; pwd prints the requested cwd.
    EXPECT_EQ(shell.out, "out\n/etc\n");
    EXPECT_EQ(shell.err, "err\n");
    EXPECT_TRUE(fs::exists(box->upperDir("/var/lib") + "/vexa-sandbox-program"));
    EXPECT_FALSE(fs::exists("/var/lib/vexa-sandbox-program"));

    auto asUser = test::Sandbox::create({.runAs = test::SandboxOptions::User{12345, 12345}});
    ASSERT_TRUE(asUser) << asUser.error().text();
    const test::SandboxResult id =
        asUser->runProgram({.argv = {"/usr/bin/id", "-u"}, .env = std::vector<std::string>{}});
    EXPECT_EQ(id.exitCode, 0) << id.report();
    EXPECT_EQ(id.out, "12345\n");

    const test::SandboxResult missing = box->runProgram({.argv = {"/nonexistent/vexa-program"}});
    EXPECT_FALSE(missing.passed());
    // A failed exec is reported in setupError as "execve" followed by the path.
    EXPECT_NE(missing.setupError.find("execve /nonexistent/vexa-program"), std::string::npos) << missing.report();
}

}  // namespace
}  // namespace vexa
