// The Linux store at system scope, on the machine's own layout seen through
// a private mount namespace: every write lands in a throwaway layer, and the
// real update-ca-certificates regenerates only the throwaway bundle.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x509_parse.hpp"
#include "store/linux_store.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::outcome;
using test::readText;
using test::writeText;

constexpr const char* anchors = "/usr/local/share/ca-certificates";
constexpr const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* stateDir = "/var/lib/vexa-certificate-installer";
constexpr const char* debianUtility = "/usr/sbin/update-ca-certificates";
constexpr const char* hooksDir = "/etc/ca-certificates/update.d";

Certificate catalogCertificate(const test::TestCert& cert, std::string role, std::string id, std::string issuer) {
    Certificate c;
    c.ID = std::move(id);
    c.SHA256 = digest(cert.der);
    c.Role = Word<Role>::parse(role);
    c.IssuerID = std::move(issuer);
    c.DER = cert.der;
    if (Result<x509::Certificate> parsed = x509::parseCertificate(cert.der)) c.Parsed = *parsed;
    return c;
}

// The system store as run control would create it; fails the test otherwise.
std::unique_ptr<LinuxStore> systemStore() {
    Result<std::unique_ptr<Store>> made = newPlatformStore(Scope::system);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return nullptr;
    auto* linux = dynamic_cast<LinuxStore*>(made->get());
    EXPECT_NE(linux, nullptr);
    if (linux == nullptr) return nullptr;
    made->release();
    return std::unique_ptr<LinuxStore>(linux);
}

// The digests of the "CERTIFICATE" blocks of a PEM text, read by OpenSSL.
std::map<std::string, int> certificateDigests(const std::string& text) {
    std::map<std::string, int> digests;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
        if (std::string_view(name) == "CERTIFICATE") {
            ++digests[digest(ByteView(data, static_cast<std::size_t>(length)))];
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return digests;
}

// What the tests must never change on the machine itself.
struct RealTrust {
    std::map<std::string, std::string> anchorFiles = files(anchors);
    mode_t anchorMode = modeOf(anchors);
    std::string bundleText = readText(bundle);
    bool stateDirectory = fs::exists(stateDir);

    static std::map<std::string, std::string> files(const std::string& dir) {
        std::map<std::string, std::string> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            entries[entry.path().filename()] = readText(entry.path());
        }
        return entries;
    }
};

class SystemStore : public testing::Test {
protected:
    void SetUp() override { VEXA_REQUIRE_ROOT(); }
    void TearDown() override {
        if (::geteuid() != 0) return;
        const RealTrust after;
        EXPECT_EQ(after.anchorFiles, before_.anchorFiles);
        EXPECT_EQ(after.anchorMode, before_.anchorMode);
        EXPECT_EQ(after.bundleText, before_.bundleText);
        EXPECT_FALSE(after.stateDirectory) << stateDir << " must never appear on the machine";
    }
    const RealTrust before_;
};

TEST_F(SystemStore, DebianStyleLayoutIsFoundAndItsBundleRead) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const std::map<std::string, int> inBundle = certificateDigests(before_.bundleText);
    ASSERT_FALSE(inBundle.empty());

    const test::SandboxResult result = box->run([&] {
        std::unique_ptr<LinuxStore> store = systemStore();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->layout().scope, Scope::system);
        EXPECT_EQ(store->layout().dir, stateDir);
        EXPECT_EQ(store->layout().anchors, anchors);
        EXPECT_EQ(store->layout().update, debianUtility);
        EXPECT_EQ(store->layout().bundle, bundle);
        EXPECT_EQ(store->layout().hooks, hooksDir);
        EXPECT_EQ(store->layout().links, "/etc/ssl/certs");
        EXPECT_EQ(store->StateDir(), stateDir);
        EXPECT_EQ(store->layout().arguments, std::vector<std::string>{});
        EXPECT_EQ(store->layout().utilityLimit, std::chrono::seconds(120)) << "the shipped limit";
        EXPECT_EQ(store->Info().Backend, "update-ca-certificates");
        EXPECT_EQ(store->Info().TrustCoverage, "distro_system_root_anchors_intermediates_are_chain_material_only");

        Result<SnapshotMap> snapshot = store->Snapshot();
        ASSERT_TRUE(snapshot) << snapshot.error().text();
        // Every certificate of the bundle, as root; the anchor files' own
        // certificates carry their file's path instead of the bundle's.
        std::map<std::string, std::string> expected;
        for (const auto& [sha, count] : inBundle) expected["root:" + sha] = bundle;
        for (const fs::directory_entry& file : fs::directory_iterator(anchors)) {
            const std::map<std::string, int> own = certificateDigests(readText(file.path()));
            if (own.size() == 1 && own.begin()->second == 1) expected["root:" + own.begin()->first] = file.path();
        }
        std::map<std::string, std::string> found;
        for (const auto& [key, entry] : *snapshot) {
            EXPECT_EQ(key, entryKey(entry));
            found[key] = entry.Location;
        }
        EXPECT_EQ(found, expected);
        EXPECT_FALSE(fs::exists(stateDir)) << "reading creates nothing";

        // The bound: exactly 32 MiB is read, one byte more is refused.
        const std::string text = readText(bundle);
        writeText(bundle, text + std::string(static_cast<std::size_t>(systemBundleBound) - text.size(), '\n'));
        Result<SnapshotMap> padded = store->Snapshot();
        ASSERT_TRUE(padded) << padded.error().text();
        EXPECT_EQ(*padded, *snapshot);
        writeText(bundle, text + std::string(static_cast<std::size_t>(systemBundleBound) + 1 - text.size(), '\n'));
        EXPECT_EQ(outcome(store->Snapshot()), "INPUT_NOT_BOUNDED_REGULAR_FILE");
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

// A stand-in for a layout's utility: records its arguments and builds the
// layout's bundle from its anchor directory, as the real one would.
std::string standIn(const TrustBackend& layout) {
    return "#!/bin/sh\n"
           "echo \"$@\" > /var/lib/vexa-utility-args\n"
           "cat " +
           std::string(layout.anchors) + "/* > " + std::string(layout.bundle) +
           " 2>/dev/null\n"
           "exit 0\n";
}

// Puts a layout on the machine (inside the namespace): its anchor directory,
// the directory of its bundle, and a stand-in as its utility.
void makeLayout(const TrustBackend& layout) {
    ::umask(022);
    fs::create_directories(layout.anchors);
    fs::create_directories(fs::path(layout.bundle).parent_path());
    writeText(std::string(layout.update), standIn(layout), 0755);
}

// Takes the Debian-style anchor directory away (inside the namespace) while
// its utility stays, which the SUSE-style layout shares: an empty file
// system over /usr/local/share.
void withoutDebianAnchors() {
    ASSERT_EQ(::mount("tmpfs", "/usr/local/share", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_FALSE(fs::exists(anchors));
}

const TrustBackend& debianRow = systemBackends[0];
const TrustBackend& redHatRow = systemBackends[1];
const TrustBackend& suseRow = systemBackends[2];
const TrustBackend& archRow = systemBackends[3];

TEST(SystemBackends, RowsInDiscoveryOrder) {
    // Row order is discovery order: Debian-style first, Red Hat-style next,
    // the others only when neither of those is present.
    // Only the Debian-style utility leaves the removals to the installer to
    // tell its hooks.
    const std::vector<std::vector<std::string_view>> expected = {
        {"/usr/local/share/ca-certificates", "/usr/sbin/update-ca-certificates", "",
         "/etc/ssl/certs/ca-certificates.crt", "/etc/ca-certificates/update.d", "/etc/ssl/certs"},
        {"/etc/pki/ca-trust/source/anchors", "/usr/bin/update-ca-trust", "extract",
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "", ""},
        {"/etc/pki/trust/anchors", "/usr/sbin/update-ca-certificates", "", "/var/lib/ca-certificates/ca-bundle.pem", "",
         ""},
        {"/etc/ca-certificates/trust-source/anchors", "/usr/bin/update-ca-trust", "extract",
         "/etc/ca-certificates/extracted/tls-ca-bundle.pem", "", ""},
    };
    ASSERT_EQ(systemBackends.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TrustBackend& row = systemBackends[i];
        std::string arguments;
        for (std::string_view argument : row.arguments) arguments += argument;
        EXPECT_EQ((std::vector<std::string_view>{row.anchors, row.update, arguments, row.bundle, row.hooks, row.links}),
                  expected[i])
            << "row " << i;
    }
}

TEST_F(SystemStore, DiscoveryTriesTheLayoutsInOrder) {
    auto box = test::Sandbox::create({.overlayEtc = true, .overlays = {"/usr/sbin", "/usr/bin"}});
    ASSERT_TRUE(box) << box.error().text();

    const test::SandboxResult result = box->run([&] {
        for (const TrustBackend* row : {&redHatRow, &suseRow, &archRow}) makeLayout(*row);
        // The SUSE-style stand-in took the place of update-ca-certificates,
        // which the Debian-style layout shares; the Arch-style one that of
        // update-ca-trust, shared with the Red Hat-style layout.
        // The anchor directory of the layout found, or "none".
        const auto found = [] {
            Result<std::unique_ptr<Store>> made = newPlatformStore(Scope::system);
            if (!made) return std::string{"none"};
            const auto* store = dynamic_cast<const LinuxStore*>(made->get());
            return store == nullptr ? std::string{"not a LinuxStore"} : store->layout().anchors;
        };
        EXPECT_EQ(found(), debianRow.anchors) << "with every layout present, the Debian-style one";

        withoutDebianAnchors();
        EXPECT_EQ(found(), redHatRow.anchors) << "Red Hat-style before SUSE-style and Arch-style";

        ASSERT_EQ(::unlink(std::string(redHatRow.update).c_str()), 0);  // Arch-style's utility too
        EXPECT_EQ(found(), suseRow.anchors);

        ASSERT_EQ(::unlink(std::string(suseRow.update).c_str()), 0);
        EXPECT_EQ(found(), "none") << "the Arch-style utility is gone with the Red Hat-style one";
        makeLayout(archRow);
        EXPECT_EQ(found(), redHatRow.anchors) << "its anchor directory is still there";
        fs::remove_all(redHatRow.anchors);
        EXPECT_EQ(found(), archRow.anchors);

        // No layout at all: the one error that lets an automatic scope fall back.
        fs::remove_all(archRow.anchors);
        Result<std::unique_ptr<Store>> none = newPlatformStore(Scope::system);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), "SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND");
        EXPECT_TRUE(none.error().isUnavailable());
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

// Each layout but the machine's own, found alone, through the store's whole
// life: its files, its utility with its arguments, its bundle read back.
TEST_F(SystemStore, EachOtherLayoutAddsRefreshesReadsBackAndRemoves) {
    struct Case {
        const char* name;
        const TrustBackend& row;
        const char* backend;    // the receipt's store backend
        const char* arguments;  // as the stand-in recorded them
    };
    const Case cases[] = {
        {"Red Hat-style", redHatRow, "update-ca-trust", "extract\n"},
        {"SUSE-style", suseRow, "update-ca-certificates", "\n"},
        {"Arch-style", archRow, "update-ca-trust", "extract\n"},
    };
    const test::TestCert root = test::makeRoot({.commonName = "Layout Root"});
    const test::TestCert mid = test::issue({.commonName = "Layout Intermediate"}, root);
    const std::string pem = encodeCertificatePem(root.der);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = test::Sandbox::create({.overlayEtc = true, .overlays = {"/usr/sbin", "/usr/bin"}});
        ASSERT_TRUE(box) << box.error().text();
        const test::SandboxResult result = box->run([&] {
            withoutDebianAnchors();
            makeLayout(c.row);
            // Debian-style hooks are no concern of these layouts: this one
            // would fail any refresh that ran it.
            writeText(std::string(hooksDir) + "/refuse", "#!/bin/sh\nexit 1\n", 0755);

            std::unique_ptr<LinuxStore> store = systemStore();
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(store->layout().anchors, c.row.anchors);
            EXPECT_EQ(store->layout().update, c.row.update);
            EXPECT_EQ(store->layout().bundle, c.row.bundle);
            EXPECT_EQ(store->StateDir(), stateDir);
            EXPECT_EQ(store->Info().Backend, c.backend);
            EXPECT_EQ(store->layout().hooks, "");

            Result<Entry> entry = store->Add(catalogCertificate(root, "root", "layout-root", "layout-root"));
            ASSERT_TRUE(entry) << entry.error().text();
            const std::string file = std::string(c.row.anchors) + "/vexa-managed-" + digest(root.der) + ".crt";
            EXPECT_EQ(*entry, (Entry{digest(root.der), Role::root, file}));
            EXPECT_EQ(readText(file), pem);
            EXPECT_EQ(modeOf(file), 0644);
            Result<Entry> chained = store->Add(catalogCertificate(mid, "intermediate", "layout-mid", "layout-root"));
            ASSERT_TRUE(chained) << chained.error().text();
            EXPECT_EQ(chained->Location, std::string(stateDir) + "/chain/vexa-managed-" + digest(mid.der) + ".crt");

            ASSERT_EQ(outcome(store->Refresh()), "ok");
            EXPECT_EQ(readText("/var/lib/vexa-utility-args"), c.arguments);
            EXPECT_EQ(readText(std::string(c.row.bundle)), pem) << "the stand-in rebuilt the bundle";
            Result<SnapshotMap> added = store->Snapshot();
            ASSERT_TRUE(added) << added.error().text();
            EXPECT_EQ(*added, (SnapshotMap{{entryKey(*entry), *entry}, {entryKey(*chained), *chained}}))
                << "the managed file's path wins over the bundle's";

            // Custody is the same as for the other layouts.
            ASSERT_EQ(::chmod(std::string(c.row.anchors).c_str(), 0757), 0);
            EXPECT_EQ(outcome(store->Remove(*entry)), "LINUX_ANCHOR_DIRECTORY_INVALID");
            ASSERT_EQ(::chmod(std::string(c.row.anchors).c_str(), 0755), 0);

            ASSERT_EQ(outcome(store->Remove(*entry)), "ok");
            EXPECT_FALSE(fs::exists(file));
            ASSERT_EQ(outcome(store->Refresh()), "ok");
            EXPECT_EQ(readText(std::string(c.row.bundle)), "");
            Result<SnapshotMap> removed = store->Snapshot();
            ASSERT_TRUE(removed) << removed.error().text();
            EXPECT_EQ(*removed, (SnapshotMap{{entryKey(*chained), *chained}}));
        });
        EXPECT_TRUE(result.passed()) << result.report();
    }
}

TEST_F(SystemStore, AddRefreshSnapshotRemoveWithTheRealUtility) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::TestCert root = test::makeRoot({.commonName = "VEXA Sandbox Root"});
    const std::string pem = encodeCertificatePem(root.der);
    const std::string sha = digest(root.der);
    ASSERT_EQ(before_.bundleText.find(pem), std::string::npos);

    const test::SandboxResult result = box->run([&] {
        ::umask(022);
        std::unique_ptr<LinuxStore> store = systemStore();
        ASSERT_NE(store, nullptr);
        Result<Entry> entry = store->Add(catalogCertificate(root, "root", "sandbox-root", "sandbox-root"));
        ASSERT_TRUE(entry) << entry.error().text();
        const std::string file = std::string(anchors) + "/vexa-managed-" + sha + ".crt";
        EXPECT_EQ(*entry, (Entry{sha, Role::root, file}));
        EXPECT_EQ(readText(file), pem);
        EXPECT_EQ(modeOf(file), 0644);
        EXPECT_FALSE(fs::exists(stateDir)) << "a root needs no state directory";

        ASSERT_EQ(outcome(store->Refresh()), "ok");
        EXPECT_NE(readText(bundle).find(pem), std::string::npos) << "the regenerated bundle holds the root";
        Result<SnapshotMap> added = store->Snapshot();
        ASSERT_TRUE(added) << added.error().text();
        EXPECT_EQ(added->at(entryKey(*entry)), *entry) << "the managed file's path wins over the bundle's";
        const auto& candidates = store->InventoryCandidates();
        EXPECT_EQ(std::count_if(candidates.begin(), candidates.end(),
                                [&](const LegacyCandidate& c) { return c.SHA256 == sha; }),
                  2)
            << "once from the bundle, once from the file";

        // The bundle's copy is never a file the installer may delete.
        EXPECT_EQ(outcome(store->Remove(Entry{sha, Role::root, bundle})), "LINUX_REMOVE_NOT_EXACT_MANAGED_PATH");
        ASSERT_EQ(outcome(store->Remove(*entry)), "ok");
        EXPECT_FALSE(fs::exists(file));
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        EXPECT_EQ(readText(bundle).find(pem), std::string::npos) << "the removed root left the bundle";
        Result<SnapshotMap> removed = store->Snapshot();
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_FALSE(removed->contains(entryKey(*entry)));
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

// A stand-in hook (the sandbox gives /etc/ca-certificates/update.d an empty
// file system of its own): appends "run" and the lines it reads to `log`.
void recordingHook(const std::string& name, const std::string& log) {
    writeText(std::string(hooksDir) + "/" + name, "#!/bin/sh\n{ echo run; cat; } >> " + log + "\n", 0755);
}

// The runs of recording hooks since the last call: for each, the lines it
// read. (What the utility itself tells them depends on the machine's own
// local certificates; the installer's run is the one after it.)
std::vector<std::string> takeRuns(const std::string& log) {
    const std::string text = readText(log);
    writeText(log, "");
    std::vector<std::string> runs;
    for (std::size_t at = text.find("run\n"); at != std::string::npos;) {
        const std::size_t next = text.find("run\n", at + 4);
        runs.push_back(text.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4));
        at = next;
    }
    return runs;
}

// Whether a run was told of any removal.
bool toldRemoval(const std::string& lines) { return lines.starts_with("-") || lines.find("\n-") != std::string::npos; }

TEST_F(SystemStore, RemovedRootsAreToldToTheHooksAfterTheUtility) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    test::onlyLocalCertificates(*box);
    const test::TestCert first = test::makeRoot({.commonName = "Hooked Root One"});
    const test::TestCert second = test::makeRoot({.commonName = "Hooked Root Two"});
    const test::TestCert mid = test::issue({.commonName = "Hooked Intermediate"}, first);
    const std::string log = "/var/lib/vexa-hook.log";
    // The link the utility makes for a managed file, as it names it to hooks.
    const auto link = [](const test::TestCert& cert) {
        return "/etc/ssl/certs/vexa-managed-" + digest(cert.der) + ".pem";
    };

    const test::SandboxResult result = box->run([&] {
        ::umask(022);
        recordingHook("record", log);
        std::unique_ptr<LinuxStore> store = systemStore();
        ASSERT_NE(store, nullptr);
        Result<Entry> one = store->Add(catalogCertificate(first, "root", "one", "one"));
        Result<Entry> two = store->Add(catalogCertificate(second, "root", "two", "two"));
        Result<Entry> chained = store->Add(catalogCertificate(mid, "intermediate", "mid", "one"));
        ASSERT_TRUE(one && two && chained);
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        // The utility's run: it told the hook of the additions, by the links it made.
        std::vector<std::string> runs = takeRuns(log);
        ASSERT_EQ(runs.size(), 1U);
        EXPECT_NE(runs[0].find("+" + link(first) + "\n"), std::string::npos) << runs[0];
        EXPECT_NE(runs[0].find("+" + link(second) + "\n"), std::string::npos) << runs[0];
        EXPECT_TRUE(fs::is_symlink(link(first)));

        // An intermediate is no anchor: the utility's own run of the hook only.
        ASSERT_EQ(outcome(store->Remove(*chained)), "ok");
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        runs = takeRuns(log);
        ASSERT_EQ(runs.size(), 1U);
        EXPECT_FALSE(toldRemoval(runs[0])) << runs[0];

        // Two roots removed before one refresh: after the utility's run,
        // which says nothing of them, one more run of the hook with a line
        // for each, in the order removed.
        ASSERT_EQ(outcome(store->Remove(*two)), "ok");
        ASSERT_EQ(outcome(store->Remove(*one)), "ok");
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        runs = takeRuns(log);
        ASSERT_EQ(runs.size(), 2U);
        EXPECT_FALSE(toldRemoval(runs[0])) << runs[0];
        EXPECT_EQ(runs[1], "-" + link(second) + "\n-" + link(first) + "\n");
        EXPECT_FALSE(fs::exists(link(first))) << "the link leads nowhere any more";

        // Told once: nothing is left for the next refresh.
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        runs = takeRuns(log);
        ASSERT_EQ(runs.size(), 1U);
        EXPECT_FALSE(toldRemoval(runs[0])) << runs[0];
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

TEST_F(SystemStore, AHookThatFailsFailsTheRefreshAndTheRemovalStaysToBeTold) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    test::onlyLocalCertificates(*box);
    const test::TestCert root = test::makeRoot({.commonName = "Refused Root"});
    const std::string line = "-/etc/ssl/certs/vexa-managed-" + digest(root.der) + ".pem\n";
    const std::string log = "/var/lib/vexa-hook.log";

    const test::SandboxResult result = box->run([&] {
        ::umask(022);
        // Accepts what the utility tells it, refuses removals.
        const std::string refusing = std::string(hooksDir) + "/refuse-removals";
        writeText(refusing, "#!/bin/sh\nif grep -q '^-'; then exit 4; fi\n", 0755);
        std::unique_ptr<LinuxStore> store = systemStore();
        ASSERT_NE(store, nullptr);
        Result<Entry> entry = store->Add(catalogCertificate(root, "root", "r", "r"));
        ASSERT_TRUE(entry) << entry.error().text();
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        ASSERT_EQ(outcome(store->Remove(*entry)), "ok");

        const Status refreshed = store->Refresh();
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().text(), "NATIVE_UTILITY_FAILED: refuse-removals: exit status 4");
        ASSERT_NE(refreshed.error().cause(), nullptr);
        EXPECT_EQ(refreshed.error().cause()->text(), "exit status 4");
        EXPECT_EQ(readText(bundle).find(encodeCertificatePem(root.der)), std::string::npos)
            << "the utility itself ran first";

        // Once the hook accepts, the next refresh tells it what is still untold.
        ASSERT_EQ(::unlink(refusing.c_str()), 0);
        recordingHook("record", log);
        ASSERT_EQ(outcome(store->Refresh()), "ok");
        const std::vector<std::string> runs = takeRuns(log);
        ASSERT_EQ(runs.size(), 2U);
        EXPECT_EQ(runs[1], line);
    });
    EXPECT_TRUE(result.passed()) << result.report();
}

TEST_F(SystemStore, AnchorCustodyAndTheInstallersOwnChainDirectory) {
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::TestCert root = test::makeRoot({.commonName = "Custody Root"});
    const test::TestCert mid = test::issue({.commonName = "Custody Intermediate"}, root);

    const test::SandboxResult result = box->run([&] {
        ::umask(022);
        std::unique_ptr<LinuxStore> store = systemStore();
        ASSERT_NE(store, nullptr);

        // A group-writable anchor directory is refused and nothing is created.
        ASSERT_EQ(::chmod(anchors, 0775), 0);
        const auto filesBefore = RealTrust::files(anchors);
        EXPECT_EQ(outcome(store->Add(catalogCertificate(root, "root", "r", "r"))), "LINUX_ANCHOR_DIRECTORY_INVALID");
        EXPECT_EQ(RealTrust::files(anchors), filesBefore);
        EXPECT_FALSE(fs::exists(stateDir));
        ASSERT_EQ(::chmod(anchors, 0755), 0);

        // The first intermediate creates the state directory and its "chain", 0755.
        Result<Entry> entry = store->Add(catalogCertificate(mid, "intermediate", "m", "r"));
        ASSERT_TRUE(entry) << entry.error().text();
        const std::string chain = std::string(stateDir) + "/chain";
        EXPECT_EQ(entry->Location, chain + "/vexa-managed-" + digest(mid.der) + ".crt");
        EXPECT_EQ(modeOf(stateDir), 0755);
        EXPECT_EQ(modeOf(chain), 0755);
        Result<SnapshotMap> snapshot = store->Snapshot();
        ASSERT_TRUE(snapshot) << snapshot.error().text();
        EXPECT_EQ(snapshot->at(entryKey(*entry)), *entry);

        // Removing a root checks the anchor directory after the file is proven.
        Result<Entry> rootEntry = store->Add(catalogCertificate(root, "root", "r", "r"));
        ASSERT_TRUE(rootEntry) << rootEntry.error().text();
        ASSERT_EQ(::chmod(anchors, 0757), 0);
        EXPECT_EQ(outcome(store->Remove(*rootEntry)), "LINUX_ANCHOR_DIRECTORY_INVALID");
        EXPECT_TRUE(fs::exists(rootEntry->Location));
        ASSERT_EQ(::chmod(anchors, 0755), 0);
        ASSERT_EQ(::chown(anchors, 12345, 0), 0);
        EXPECT_EQ(outcome(store->Remove(*rootEntry)), "NATIVE_PATH_NOT_ROOT_OWNED");
        EXPECT_TRUE(fs::exists(rootEntry->Location));
    });
    EXPECT_TRUE(result.passed()) << result.report();
    // Writes went to the throwaway layer only.
    EXPECT_TRUE(fs::is_directory(box->upperDir("/var/lib") + "/vexa-certificate-installer/chain"));
}

}  // namespace
}  // namespace vexa
