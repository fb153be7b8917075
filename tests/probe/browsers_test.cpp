// The browsers' policies as the probe reads them, the lock links of running
// browsers, and node's store flags.
#include "probe/browsers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "probe/probe.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa::probe {
namespace {

// EVP_EncodeBlock writes 4 characters per 3 input bytes (rounded up) plus a NUL, so 100 bytes need
// 4*34+1 = 137; resizing to the returned 136 drops the NUL.
std::string base64(const Bytes& der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), static_cast<int>(der.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// A fresh temporary directory and two distinct roots for each test.
class BrowserPolicies : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestCert root = test::makeRoot({.commonName = "Policy Test Root", .keySlot = 41});
    test::TestCert other = test::makeRoot({.commonName = "Policy Test Other", .keySlot = 42});
};

// Install takes absolute paths and names relative to Mozilla's certificate
// directories, PEM or DER; a name that is not there installs nothing.
// SecurityDevices takes {"name": "path"} and {"Add": {...}}.
TEST_F(BrowserPolicies, FirefoxInstallsCertificatesAndLoadsDevices) {
    // The certificate directory holds a DER file that is referred to by bare name, while the PEM
    // file lives outside it and is referred to by absolute path.
    std::filesystem::create_directories(dir.path() + "/mozilla");
    test::writeText(dir.path() + "/root.pem", encodeCertificatePem(root.der));
    test::writeText(dir.path() + "/mozilla/other.der", std::string(other.der.begin(), other.der.end()));
    const std::string text = R"({"policies": {"Certificates": {"Install": [")" + dir.path() +
                             R"(/root.pem", "other.der", "missing.pem"]},
        "SecurityDevices": {"p11-kit-trust": "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so"}}})";
    // The second argument lists the directories in which relative Install names are looked up;
    // both certificates come back as DER, in the listed order.
    const BrowserPolicy policy = firefoxPolicyFrom(text, {dir.path() + "/mozilla"});
    EXPECT_EQ(policy.error, "");
    EXPECT_EQ(policy.certificates, (std::vector<Bytes>{root.der, other.der}));
    // An unresolved name is recorded as a problem, not as a parse error.
    EXPECT_EQ(policy.problems, std::vector<std::string>{"missing.pem"});
    EXPECT_EQ(policy.modules, std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so"});

    // In the Add form the module paths come from Add; the names in Delete add no module.
    const BrowserPolicy added = firefoxPolicyFrom(R"({"policies": {"SecurityDevices": {"Add": {"x": "/lib/x.so"},
        "Delete": ["y"]}}})",
                                                  {});
    EXPECT_EQ(added.modules, std::vector<std::string>{"/lib/x.so"});
    EXPECT_TRUE(added.certificates.empty());
    // Malformed JSON sets `error` rather than throwing.
    EXPECT_NE(firefoxPolicyFrom("{not json", {}).error, "");
}

// CACertificates carries base64 DER; CAPlatformIntegrationEnabled of a later
// file wins; an entry that is not base64 is named, not taken.
TEST_F(BrowserPolicies, ChromiumManagedCertificatesAndPlatformIntegration) {
    // The files are applied in order: the second file does not mention integration, so the first
    // file's false stands; "%%" is not base64 and becomes one problem.
    const BrowserPolicy policy = chromiumPolicyFrom(
        {R"({"CAPlatformIntegrationEnabled": false})", R"({"CACertificates": [")" + base64(root.der) + R"(", "%%"]})"});
    EXPECT_FALSE(policy.platformIntegration);
    EXPECT_EQ(policy.certificates, std::vector<Bytes>{root.der});
    EXPECT_EQ(policy.problems.size(), 1U);
    // A later file's true overrides an earlier false.
    EXPECT_TRUE(
        chromiumPolicyFrom({R"({"CAPlatformIntegrationEnabled": false})", R"({"CAPlatformIntegrationEnabled": true})"})
            .platformIntegration);
    // With no policy files, platform integration defaults to on.
    EXPECT_TRUE(chromiumPolicyFrom({}).platformIntegration);
}

// A lock link names a live process, a dead one, or is no lock at all.
TEST_F(BrowserPolicies, RunningBrowsersAreFoundByTheirLockLinks) {
    const std::string profile = dir.path() + "/profile";
    std::filesystem::create_directories(profile);
    auto opened = fs::Dir::open(profile);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(runningFirefox(*opened), std::nullopt);
    // Firefox's lock target ends in "+pid" and Chromium's SingletonLock in "-pid"; both point at
    // this test process, which is alive, so both are reported.
    std::filesystem::create_symlink("127.0.0.1:+" + std::to_string(::getpid()), profile + "/lock");
    std::filesystem::create_symlink("host-name-" + std::to_string(::getpid()), profile + "/SingletonLock");
    EXPECT_EQ(runningFirefox(*opened), ::getpid());
    EXPECT_EQ(runningChromium(*opened), ::getpid());
    std::filesystem::remove(profile + "/lock");
    std::filesystem::remove(profile + "/SingletonLock");
    // Beyond any pid_max: no such process.
    std::filesystem::create_symlink("127.0.0.1:+99999999", profile + "/lock");
    // One pid is beyond any process, the other is not a number; neither counts as a running
    // browser.
    std::filesystem::create_symlink("host-12x", profile + "/SingletonLock");
    EXPECT_EQ(runningFirefox(*opened), std::nullopt);
    EXPECT_EQ(runningChromium(*opened), std::nullopt);
}

// The options are split on spaces and tabs and matched as whole flags; `built` gives the default
// for opensslCa when no flag says otherwise.
TEST(NodeFlags, NodeOptionsDecideWhereNodeTakesItsRoots) {
    struct Case {
        std::string options;
        bool built;
        bool opensslCa;
        bool systemCa;
    };
    const std::vector<Case> cases{
        {"", false, false, false},
        {"", true, true, false},
        {"--use-openssl-ca", false, true, false},
        {"  --max-old-space-size=100\t--use-openssl-ca ", false, true, false},
        {"--use-openssl-ca --use-bundled-ca", false, false, false},
        {"--use-bundled-ca", true, false, false},
        {"--use-system-ca", false, false, true},
        {"--use-openssl-ca-not", false, false, false},
    };
    for (const Case& c : cases) {
        const NodeCaFlags flags = nodeCaFlags(c.options, c.built);
        EXPECT_EQ(flags.opensslCa, c.opensslCa) << "'" << c.options << "'";
        EXPECT_EQ(flags.systemCa, c.systemCa) << "'" << c.options << "'";
    }
}

}  // namespace
}  // namespace vexa::probe
