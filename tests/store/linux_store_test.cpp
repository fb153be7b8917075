// The Linux store at user scope (and the bundle walk of the system scope) on
// temporary directories.
#include "store/linux_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x509_parse.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/pem_by_lines.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::makeRoot;
using test::modeOf;
using test::outcome;
using test::readText;
using test::TestCert;
using test::writeText;

std::string pem(const TestCert& cert) { return encodeCertificatePem(cert.der); }

void bundleBlocksThenFilesAndTheFileWins();

// The same PEM block under another type label.
std::string relabel(std::string text, const std::string& label) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    text.replace(text.find(begin), begin.size(), "-----BEGIN " + label + "-----");
    text.replace(text.find(end), end.size(), "-----END " + label + "-----");
    return text;
}

// A catalog certificate as loadCatalog would hand it over.
Certificate catalogCertificate(const Bytes& der, std::string role, std::string id = "root-a",
                               std::string issuer = "root-a") {
    Certificate c;
    c.ID = std::move(id);
    c.SHA256 = digest(der);
    c.Role = Word<Role>::parse(role);
    c.IssuerID = std::move(issuer);
    c.DER = der;
    if (Result<x509::Certificate> parsed = x509::parseCertificate(der)) c.Parsed = *parsed;
    return c;
}

// Sets an environment variable for one scope, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh home directory under /tmp with the user store made for it by
// newPlatformStore; the state directory does not exist yet.
class UserStore : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-home-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
        const ScopedEnv env("HOME", home_.c_str());
        Result<std::unique_ptr<Store>> made = newPlatformStore(Scope::user);
        ASSERT_TRUE(made) << made.error().text();
        owned_ = std::move(*made);
        store_ = dynamic_cast<LinuxStore*>(owned_.get());
        ASSERT_NE(store_, nullptr);
        dir_ = home_ + "/.local/share/vexa-certificate-installer";
        roots_ = dir_ + "/roots";
        chain_ = dir_ + "/chain";
    }
    void TearDown() override {
        if (!home_.empty()) fs::remove_all(home_);
    }

    // Creates the state directory with its "roots" and "chain".
    void makeStoreDirs() {
        fs::create_directories(roots_);
        fs::create_directories(chain_);
        for (const std::string& d : {home_ + "/.local", home_ + "/.local/share", dir_, roots_, chain_}) {
            ASSERT_EQ(::chmod(d.c_str(), 0700), 0) << d;
        }
    }

    SnapshotMap snapshotOk() {
        Result<SnapshotMap> snapshot = store_->Snapshot();
        EXPECT_TRUE(snapshot) << snapshot.error().text();
        return snapshot ? *snapshot : SnapshotMap{};
    }

    std::string home_, dir_, roots_, chain_;
    std::unique_ptr<Store> owned_;
    LinuxStore* store_ = nullptr;
};

TEST_F(UserStore, CreationReadsOnlyTheEnvironment) {
    EXPECT_EQ(store_->StateDir(), dir_);
    EXPECT_EQ(store_->layout().anchors, roots_);
    EXPECT_TRUE(store_->layout().update.empty());
    EXPECT_TRUE(store_->layout().bundle.empty());
    EXPECT_FALSE(fs::exists(home_ + "/.local")) << "creating a store touches nothing on disk";

    const StoreInfo info = store_->Info();
    EXPECT_EQ(info.Platform, "linux");
    EXPECT_EQ(info.Scope.text(), "user");
    EXPECT_EQ(info.Backend, "linux_application_pem_bundle");
    EXPECT_EQ(info.TrustCoverage, "application_opt_in_only_no_universal_linux_user_trust");
    EXPECT_EQ(info.AlgorithmSupport,
              "vexa_verifier_catalog_signature_verified_native_TLS_algorithm_and_application_acceptance_not_tested");

    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        const ScopedEnv env("HOME", home);
        Result<std::unique_ptr<Store>> none = newPlatformStore(Scope::user);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), "$HOME is not defined");
        EXPECT_FALSE(none.error().isUnavailable()) << "a missing home never leads to a fallback";
    }
    const ScopedEnv env("HOME", (home_ + "//").c_str());
    Result<std::unique_ptr<Store>> cleaned = newPlatformStore(Scope::user);
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    EXPECT_EQ((*cleaned)->StateDir(), dir_);
}

TEST_F(UserStore, SnapshotOfAMissingStateDirectoryIsEmpty) {
    EXPECT_TRUE(snapshotOk().empty());
    EXPECT_TRUE(store_->InventoryCandidates().empty());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(UserStore, SnapshotCountsOnlyFilesHoldingOneCertificateBlock) {
    makeStoreDirs();
    const TestCert a = makeRoot({.commonName = "A"});
    const TestCert b = makeRoot({.commonName = "B"});
    const TestCert c = makeRoot({.commonName = "C"});
    const TestCert d = makeRoot({.commonName = "D"});
    struct File {
        std::string name;
        std::string content;
    };
    const std::vector<File> files = {
        {"a.crt", pem(a)},
        {"b-comment-before.crt", "# issued for the lab\n" + pem(b) + "\n  \n"},
        {"c-comment-after.crt", pem(c) + "# not allowed after the block\n"},
        {"d-two-blocks.pem", pem(d) + pem(a)},
        {"e-der.cer", std::string(asText(d.der))},
        {"f-other-label.pem", relabel(pem(d), "TRUSTED CERTIFICATE")},
        {"g-note.txt", "remember to rotate the keys\n"},
        {"h-copy-of-a.crt", pem(a)},  // the last file in name order wins the key
    };
    for (const File& f : files) writeText(roots_ + "/" + f.name, f.content);
    // A sub-directory is passed over, never descended into.
    fs::create_directory(roots_ + "/nested");
    writeText(roots_ + "/nested/d.crt", pem(d));

    const SnapshotMap snapshot = snapshotOk();
    const SnapshotMap expected = {
        {"root:" + digest(a.der), Entry{digest(a.der), Role::root, roots_ + "/h-copy-of-a.crt"}},
        {"root:" + digest(b.der), Entry{digest(b.der), Role::root, roots_ + "/b-comment-before.crt"}},
    };
    EXPECT_EQ(snapshot, expected);
}

TEST_F(UserStore, SnapshotFailsOnLinksAndOversizedFiles) {
    makeStoreDirs();
    const TestCert a = makeRoot({.commonName = "A"});
    const std::string certText = pem(a);
    const std::string file = roots_ + "/a.crt";

    // A file of exactly the bound is read; one byte more ends the snapshot.
    writeText(file, certText + std::string(131072 - certText.size(), '\n'));
    ASSERT_EQ(fs::file_size(file), 131072u);
    EXPECT_EQ(snapshotOk().size(), 1u);
    writeText(file, certText + std::string(131073 - certText.size(), '\n'));
    EXPECT_EQ(outcome(store_->Snapshot()), "INPUT_NOT_BOUNDED_REGULAR_FILE");

    // A link to a valid certificate fails the snapshot, in "chain" as well.
    writeText(file, certText);
    const std::string outside = home_ + "/a.crt";
    writeText(outside, certText);
    ASSERT_EQ(::symlink(outside.c_str(), (chain_ + "/link.crt").c_str()), 0);
    EXPECT_EQ(outcome(store_->Snapshot()), "INPUT_NOT_BOUNDED_REGULAR_FILE");
    ASSERT_EQ(::unlink((chain_ + "/link.crt").c_str()), 0);
    // So does a link to a directory: it is a link, not a directory to pass over.
    ASSERT_EQ(::symlink(home_.c_str(), (chain_ + "/dir-link").c_str()), 0);
    EXPECT_EQ(outcome(store_->Snapshot()), "INPUT_NOT_BOUNDED_REGULAR_FILE");
}

// The snapshot reads "roots" and "chain" only once they are proven as adding
// to them proves them: the same refusal, with the same code, whether the
// store is looked at or about to be changed.
TEST_F(UserStore, SnapshotReadsOnlyDirectoriesInTheCustodyThatAddingNeeds) {
    const TestCert root = makeRoot({.commonName = "Root"});
    const Certificate intermediate =
        catalogCertificate(test::issue({.commonName = "Mid"}, root).der, "intermediate", "mid", "root-a");
    const std::string elsewhere = home_ + "/elsewhere";
    struct Case {
        std::string name;
        std::function<void()> stage;
        std::string error;
    };
    const Case cases[] = {
        {"chain a link to a private directory",
         [&] {
             fs::remove(chain_);
             fs::create_directory_symlink(elsewhere, chain_);
         },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"chain a file",
         [&] {
             fs::remove(chain_);
             writeText(chain_, pem(root));
         },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"chain searchable by its group", [&] { ASSERT_EQ(::chmod(chain_.c_str(), 0710), 0); },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        // The state directory above chain is judged as the state directory, first.
        {"the state directory writable by its group", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0); },
         "STATE_DIRECTORY_CUSTODY_INVALID"},
        {"the home writable by its group", [&] { ASSERT_EQ(::chmod(home_.c_str(), 0775), 0); },
         "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ + "/.local");
        fs::remove_all(elsewhere);
        ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
        makeStoreDirs();
        fs::create_directory(elsewhere);
        ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
        writeText(elsewhere + "/mid.crt", pem(root));
        c.stage();

        EXPECT_EQ(outcome(store_->Snapshot()), c.error);
        EXPECT_EQ(outcome(store_->CheckAdd(intermediate)), c.error);
        EXPECT_FALSE(store_->Add(intermediate));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
            << "nothing written through the link";
    }
}

TEST_F(UserStore, SameCertificateAsRootAndIntermediateGivesTwoEntriesAndTwoCandidates) {
    makeStoreDirs();
    const TestCert legacy = makeRoot({.commonName = "Old Vexa Root"});
    writeText(roots_ + "/legacy.crt", pem(legacy));
    writeText(chain_ + "/legacy.crt", pem(legacy));

    const SnapshotMap snapshot = snapshotOk();
    const std::string sha = digest(legacy.der);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.at("root:" + sha), (Entry{sha, Role::root, roots_ + "/legacy.crt"}));
    EXPECT_EQ(snapshot.at("intermediate:" + sha), (Entry{sha, Role::intermediate, chain_ + "/legacy.crt"}));

    const std::vector<LegacyCandidate> candidates = store_->InventoryCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].Role.text(), "root");
    EXPECT_EQ(candidates[1].Role.text(), "intermediate");
    EXPECT_EQ(candidates[0].SHA256, sha);

    // Every snapshot renews the inventory.
    ASSERT_EQ(::unlink((chain_ + "/legacy.crt").c_str()), 0);
    EXPECT_EQ(snapshotOk().size(), 1u);
    EXPECT_EQ(store_->InventoryCandidates().size(), 1u);
}

TEST(LegacyCandidate, MarkerInTheCommonNameOfACAOnly) {
    const TestCert issuer = makeRoot({.commonName = "Issuer"});
    struct Case {
        const char* name;
        Bytes der;
        bool qualifies;
    };
    const TestCert lower = makeRoot({.commonName = "old vexa lab root"});
    const std::vector<Case> cases = {
        {"lower case between words", lower.der, true},
        {"mixed case", makeRoot({.commonName = "VeXa"}).der, true},
        {"UCS-2 common name", makeRoot({.commonName = "VEXA Root", .bmpCommonName = true}).der, true},
        {"end-entity", test::issue({.commonName = "VEXA Leaf", .ca = false}, issuer).der, false},
        {"marker only in the organisation", makeRoot({.commonName = "Root", .organization = "VEXA"}).der, false},
        {"marker only in the issuer",
         test::issue({.commonName = "Plain Sub"}, makeRoot({.commonName = "VEXA Issuer"})).der, false},
        {"no marker", makeRoot({.commonName = "VEX A"}).der, false},
        {"not a certificate", toBytes("VEXA"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(legacyCandidate(c.der, Role::root).has_value(), c.qualifies);
    }

    const std::optional<LegacyCandidate> found = legacyCandidate(lower.der, Role::intermediate);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->SHA256, digest(lower.der));
    EXPECT_EQ(found->Role.text(), "intermediate");
    EXPECT_EQ(found->Subject, "old vexa lab root");
    EXPECT_EQ(found->NotAfter, x509::parseCertificate(lower.der)->notAfter());
    EXPECT_EQ(found->Action.text(), "preserve");
    EXPECT_EQ(found->Reason, "unrecognized_ca_requires_explicit_catalog_retirement_and_managed_ownership");
}

TEST_F(UserStore, AddWritesOneExactPemFileAndCreatesPrivateDirectories) {
    // 1,000 bytes of DER: 1,336 base64 characters, 20 lines of 64 and one of 56.
    Bytes der(1000);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Certificate intermediate = catalogCertificate(der, "intermediate", "mid", "root-a");
    const mode_t umaskBefore = ::umask(022);
    Result<Entry> entry = store_->Add(intermediate);
    ::umask(umaskBefore);
    ASSERT_TRUE(entry) << entry.error().text();

    const std::string path = chain_ + "/vexa-managed-" + digest(der) + ".crt";
    EXPECT_EQ(*entry, (Entry{digest(der), Role::intermediate, path}));
    const std::string text = readText(path);
    EXPECT_EQ(text, encodeCertificatePem(der));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 1; i <= 20; ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_EQ(lines[21].size(), 56u);
    EXPECT_TRUE(text.ends_with("-----\n"));

    EXPECT_EQ(modeOf(path), 0644);
    for (const std::string& d : {home_ + "/.local", home_ + "/.local/share", dir_, chain_}) {
        EXPECT_EQ(modeOf(d), 0700) << d;
    }
    EXPECT_FALSE(fs::exists(roots_)) << "only the target directory is created";

    const TestCert root = makeRoot({.commonName = "Root A"});
    Result<Entry> rootEntry = store_->Add(catalogCertificate(root.der, "root"));
    ASSERT_TRUE(rootEntry) << rootEntry.error().text();
    EXPECT_EQ(modeOf(roots_), 0700);
    // The store reads back exactly what Add returned.
    const SnapshotMap snapshot = snapshotOk();
    EXPECT_EQ(snapshot.at(entryKey(*rootEntry)), *rootEntry);
    // The 1,000 arbitrary bytes are no certificate, but the file is one block.
    EXPECT_EQ(snapshot.at(entryKey(*entry)), *entry);
}

TEST_F(UserStore, AddNeverOverwritesAndRequiresACatalogRoot) {
    const TestCert root = makeRoot({.commonName = "Root A"});
    const TestCert nonCA = makeRoot({.commonName = "Not a CA", .ca = false});
    EXPECT_EQ(outcome(store_->Add(catalogCertificate(root.der, "root", "root-a", "other-root"))),
              "LINUX_ANCHOR_REQUIRES_CATALOG_ROOT");
    EXPECT_EQ(outcome(store_->Add(catalogCertificate(nonCA.der, "root"))), "LINUX_ANCHOR_REQUIRES_CATALOG_ROOT");
    EXPECT_FALSE(fs::exists(home_ + "/.local")) << "refused before any directory is touched";

    makeStoreDirs();
    const std::string path = roots_ + "/vexa-managed-" + digest(root.der) + ".crt";
    writeText(path, "left by an interrupted run\n");
    Result<Entry> again = store_->Add(catalogCertificate(root.der, "root"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + path + ": File exists");
    EXPECT_EQ(readText(path), "left by an interrupted run\n");

    // An unsafe state directory is refused, not repaired.
    ASSERT_EQ(::chmod(chain_.c_str(), 0755), 0);
    EXPECT_EQ(outcome(store_->Add(catalogCertificate(root.der, "intermediate", "mid"))),
              "STATE_DIRECTORY_CUSTODY_INVALID");
    EXPECT_EQ(modeOf(chain_), 0755);
}

TEST_F(UserStore, RemoveDeletesOnlyTheUnchangedManagedFile) {
    const TestCert root = makeRoot({.commonName = "Root A"});
    const TestCert other = makeRoot({.commonName = "Other"});
    Result<Entry> entry = store_->Add(catalogCertificate(root.der, "root"));
    ASSERT_TRUE(entry) << entry.error().text();
    const std::string path = entry->Location;
    const std::string original = readText(path);

    struct Case {
        const char* name;
        Entry entry;
        std::string content;  // written to the managed file first
        std::string expected;
    };
    const std::vector<Case> refused = {
        {"location elsewhere", Entry{entry->SHA256, Role::root, roots_ + "/copy.crt"}, original,
         "LINUX_REMOVE_NOT_EXACT_MANAGED_PATH"},
        {"location not clean", Entry{entry->SHA256, Role::root, roots_ + "//vexa-managed-" + entry->SHA256 + ".crt"},
         original, "LINUX_REMOVE_NOT_EXACT_MANAGED_PATH"},
        {"wrong role for the directory", Entry{entry->SHA256, Role::intermediate, path}, original,
         "LINUX_REMOVE_NOT_EXACT_MANAGED_PATH"},
        {"another certificate", *entry, pem(other), "LINUX_REMOVE_CERTIFICATE_CHANGED"},
        {"comment appended", *entry, original + "# note\n", "LINUX_REMOVE_CERTIFICATE_CHANGED"},
        {"second block", *entry, original + pem(other), "LINUX_REMOVE_CERTIFICATE_CHANGED"},
        {"no block", *entry, "emptied\n", "LINUX_REMOVE_CERTIFICATE_CHANGED"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        EXPECT_EQ(outcome(store_->Remove(c.entry)), c.expected);
        EXPECT_EQ(readText(path), c.content) << "the file stays as it was";
    }

    // The block's label is not examined: the right bytes under another label go.
    writeText(path, "issued 2026\n" + relabel(original, "X509 CERTIFICATE") + "\n");
    EXPECT_EQ(outcome(store_->Remove(*entry)), "ok");
    EXPECT_FALSE(fs::exists(path));

    Status gone = store_->Remove(*entry);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().notFound()) << gone.error().text();
}

TEST_F(UserStore, RefreshConcatenatesEachDirectoryExactlyInNameOrder) {
    makeStoreDirs();
    const TestCert a = makeRoot({.commonName = "A"});
    const TestCert b = makeRoot({.commonName = "B"});
    std::string withoutFinalFeed = pem(b);
    withoutFinalFeed.pop_back();
    writeText(roots_ + "/b.crt", "# B\n" + pem(a) + " \n");
    writeText(roots_ + "/A.crt", withoutFinalFeed);  // "A" sorts before "b" in byte order
    writeText(roots_ + "/c.crt", pem(b));
    fs::create_directory(roots_ + "/sub");  // passed over
    fs::remove(chain_);                      // no "chain": an empty bundle

    ASSERT_EQ(outcome(store_->Refresh()), "ok");
    EXPECT_EQ(readText(dir_ + "/roots.pem"), withoutFinalFeed + "# B\n" + pem(a) + " \n" + pem(b));
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/chain.pem"));
    EXPECT_EQ(fs::file_size(dir_ + "/chain.pem"), 0u);
    EXPECT_EQ(modeOf(dir_ + "/roots.pem"), 0644);
    EXPECT_EQ(modeOf(dir_ + "/chain.pem"), 0644);
}

TEST_F(UserStore, RefreshRefusesWhatIsNotOneCACertificate) {
    makeStoreDirs();
    const TestCert root = makeRoot({.commonName = "Root"});
    const TestCert leaf = test::issue({.commonName = "Leaf", .ca = false}, root);
    writeText(roots_ + "/root.crt", pem(root));
    writeText(dir_ + "/roots.pem", "old roots\n");
    writeText(dir_ + "/chain.pem", "old chain\n");

    // The failure in "chain" comes after "roots.pem" was already replaced.
    writeText(chain_ + "/leaf.crt", pem(leaf));
    EXPECT_EQ(outcome(store_->Refresh()), "APPLICATION_BUNDLE_CONTAINS_NON_CA");
    EXPECT_EQ(readText(dir_ + "/roots.pem"), pem(root));
    EXPECT_EQ(readText(dir_ + "/chain.pem"), "old chain\n");

    writeText(chain_ + "/leaf.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(outcome(store_->Refresh()), "APPLICATION_BUNDLE_CONTAINS_NON_CA");
    ASSERT_EQ(::unlink((chain_ + "/leaf.crt").c_str()), 0);

    // A text note that a snapshot merely passes over fails the refresh.
    writeText(roots_ + "/note.txt", "rotate in May\n");
    EXPECT_EQ(snapshotOk().size(), 1u);
    EXPECT_EQ(outcome(store_->Refresh()), "APPLICATION_BUNDLE_INVALID");
    writeText(roots_ + "/note.txt", pem(root) + "trailing\n");
    EXPECT_EQ(outcome(store_->Refresh()), "APPLICATION_BUNDLE_INVALID");
    ASSERT_EQ(::unlink((roots_ + "/note.txt").c_str()), 0);

    const std::string outside = home_ + "/root.crt";
    writeText(outside, pem(root));
    ASSERT_EQ(::symlink(outside.c_str(), (roots_ + "/z-link.crt").c_str()), 0);
    EXPECT_EQ(outcome(store_->Refresh()), "INPUT_NOT_BOUNDED_REGULAR_FILE");
}

// A bundle name taken by a link or by anything but a regular file is
// refused by the refresh, and found before anything changes by its check,
// with the same code; whatever the name leads to stays as it was.
TEST_F(UserStore, ABundleNameThatIsNotARegularFileIsFoundBeforeTheRefresh) {
    const TestCert root = makeRoot({.commonName = "Root"});
    const std::string outside = home_ + "/own-bundle.pem";
    struct Case {
        std::string name;
        std::function<void()> stage;
    };
    const Case cases[] = {
        {"roots.pem a link to a file",
         [&] { ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/roots.pem").c_str()), 0); }},
        {"roots.pem a dangling link",
         [&] { ASSERT_EQ(::symlink((home_ + "/nowhere").c_str(), (dir_ + "/roots.pem").c_str()), 0); }},
        {"chain.pem a directory", [&] { fs::create_directory(dir_ + "/chain.pem"); }},
        {"chain.pem a named pipe", [&] { ASSERT_EQ(::mkfifo((dir_ + "/chain.pem").c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ + "/.local");
        makeStoreDirs();
        writeText(roots_ + "/root.crt", pem(root));
        writeText(outside, "an application's own bundle\n");
        // With nothing in the way the check passes.
        EXPECT_EQ(outcome(store_->CheckRefresh()), "ok");
        c.stage();

        EXPECT_EQ(outcome(store_->CheckRefresh()), "OUTPUT_NOT_REGULAR");
        EXPECT_EQ(outcome(store_->Refresh()), "OUTPUT_NOT_REGULAR");
        EXPECT_EQ(readText(outside), "an application's own bundle\n");
        EXPECT_FALSE(fs::exists(home_ + "/nowhere"));
    }
    // Without a state directory there is nothing in the way yet.
    fs::remove_all(home_ + "/.local");
    EXPECT_EQ(outcome(store_->CheckRefresh()), "ok");
    EXPECT_FALSE(fs::exists(home_ + "/.local"));
}

// The bundle walk of the system scope, with the bundle and directories on
// paths of their own (only Snapshot is used). The anchor directory must be
// in root's custody all the way up, so the tree is made under /var/lib in a
// private mount namespace.
TEST(SystemLayoutSnapshot, BundleBlocksThenFilesAndTheFileWins) {
    VEXA_REQUIRE_ROOT();
    auto box = test::Sandbox::create();
    ASSERT_TRUE(box) << box.error().text();
    const test::SandboxResult result = box->run([] { bundleBlocksThenFilesAndTheFileWins(); });
    EXPECT_TRUE(result.passed()) << result.report();
}

void bundleBlocksThenFilesAndTheFileWins() {
    const std::string base = "/var/lib/vexa-sys";
    const std::string anchors = base + "/anchors";
    const std::string state = base + "/state";
    fs::create_directories(anchors);
    fs::create_directories(state + "/chain");
    for (const std::string& dir : {base, anchors, state, state + "/chain"}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    const TestCert distro = makeRoot({.commonName = "Distribution Root"});
    const TestCert legacy = makeRoot({.commonName = "VEXA Legacy Root"});
    const TestCert managed = makeRoot({.commonName = "vexa Managed Root"});
    const std::string bundle = base + "/ca-certificates.crt";
    writeText(bundle, "# header\n" + pem(distro) + pem(legacy) +
                          "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pem(managed));
    const std::string managedFile = anchors + "/vexa-managed-" + digest(managed.der) + ".crt";
    writeText(managedFile, pem(managed));

    LinuxStore store({.scope = Scope::system,
                      .dir = state,
                      .anchors = anchors,
                      .update = "/usr/sbin/update-ca-trust",
                      .bundle = bundle});
    Result<SnapshotMap> snapshot = store.Snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    const std::string garbage = digest(Bytes{0, 0, 0});
    const SnapshotMap expected = {
        {"root:" + digest(distro.der), Entry{digest(distro.der), Role::root, bundle}},
        {"root:" + digest(legacy.der), Entry{digest(legacy.der), Role::root, bundle}},
        {"root:" + garbage, Entry{garbage, Role::root, bundle}},
        {"root:" + digest(managed.der), Entry{digest(managed.der), Role::root, managedFile}},
    };
    EXPECT_EQ(*snapshot, expected);
    std::vector<std::string> found;
    for (const LegacyCandidate& c : store.InventoryCandidates()) found.push_back(c.Subject);
    EXPECT_EQ(found, (std::vector<std::string>{"VEXA Legacy Root", "vexa Managed Root", "vexa Managed Root"}));

    const StoreInfo info = store.Info();
    EXPECT_EQ(info.Backend, "update-ca-trust");
    EXPECT_EQ(info.TrustCoverage, "distro_system_root_anchors_intermediates_are_chain_material_only");
    EXPECT_EQ(info.Scope.text(), "system");

    // Without a bundle the files alone remain; a bundle that is a link fails.
    fs::remove(bundle);
    Result<SnapshotMap> filesOnly = store.Snapshot();
    ASSERT_TRUE(filesOnly) << filesOnly.error().text();
    EXPECT_EQ(filesOnly->size(), 1u);
    ASSERT_EQ(::symlink(managedFile.c_str(), bundle.c_str()), 0);
    EXPECT_EQ(outcome(store.Snapshot()), "INPUT_NOT_BOUNDED_REGULAR_FILE");
    fs::remove(bundle);

    // The anchor directory is read only in the custody that adding to it
    // needs: open to its group, or reached through a link, it is refused,
    // and so is the installer's "chain" as a link.
    ASSERT_EQ(::chmod(anchors.c_str(), 0775), 0);
    EXPECT_EQ(outcome(store.Snapshot()), "LINUX_ANCHOR_DIRECTORY_INVALID");
    EXPECT_EQ(outcome(store.CheckAdd(catalogCertificate(managed.der, "root"))), "LINUX_ANCHOR_DIRECTORY_INVALID");
    ASSERT_EQ(::chmod(anchors.c_str(), 0755), 0);
    fs::rename(anchors, base + "/real-anchors");
    fs::create_directory_symlink(base + "/real-anchors", anchors);
    EXPECT_EQ(outcome(store.Snapshot()), "LINUX_ANCHOR_DIRECTORY_INVALID");
    fs::remove(anchors);
    // A missing anchor directory is an empty one, as before.
    EXPECT_EQ(outcome(store.Snapshot()), "ok");
    fs::rename(state + "/chain", base + "/real-chain");
    fs::create_directory_symlink(base + "/real-chain", state + "/chain");
    EXPECT_EQ(outcome(store.Snapshot()), "STATE_DIRECTORY_CUSTODY_INVALID");
}

TEST(DiscoverBackend, FirstLayoutWithADirectoryAndAUtilityWins) {
    char pattern[] = "/tmp/vexa-discover-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    fs::create_directories(base + "/debian/anchors");
    fs::create_directories(base + "/redhat/anchors");
    fs::create_directories(base + "/redhat/update-ca-trust");  // any file type will do
    writeText(base + "/debian/update", "");
    fs::create_directory_symlink(base + "/redhat/anchors", base + "/linked-anchors");
    writeText(base + "/not-a-dir", "");

    const std::string debianAnchors = base + "/debian/anchors", debianUpdate = base + "/debian/update";
    const std::string redHatAnchors = base + "/redhat/anchors", redHatUpdate = base + "/redhat/update-ca-trust";
    const std::string linked = base + "/linked-anchors", missing = base + "/missing";
    const std::string notADir = base + "/not-a-dir";
    const TrustBackend debian{debianAnchors, debianUpdate, {}, "/d.crt"};
    const TrustBackend redHat{redHatAnchors, redHatUpdate, extractArguments, "/r.pem"};
    const TrustBackend debianWithoutUtility{debianAnchors, missing, {}, "/d.crt"};
    const TrustBackend fileAsAnchors{notADir, debianUpdate, {}, "/d.crt"};
    const TrustBackend linkedAnchors{linked, debianUpdate, {}, "/l.crt"};

    struct Case {
        const char* name;
        std::vector<TrustBackend> candidates;
        std::optional<std::string_view> bundle;
    };
    const std::vector<Case> cases = {
        {"both present: the first", {debian, redHat}, "/d.crt"},
        {"first utility missing", {debianWithoutUtility, redHat}, "/r.pem"},
        {"anchors not a directory", {fileAsAnchors, redHat}, "/r.pem"},
        {"anchors through a link", {linkedAnchors}, "/l.crt"},
        {"utility as a directory", {redHat}, "/r.pem"},
        {"none", {debianWithoutUtility, fileAsAnchors}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TrustBackend> found = discoverBackend(c.candidates);
        ASSERT_EQ(found.has_value(), c.bundle.has_value());
        if (found) {
            EXPECT_EQ(found->bundle, *c.bundle);
        }
    }
    fs::remove_all(base);
}

// ---- The system bundle, read in windows -----------------------------------

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A system store whose only source is `bundle` (its directories are absent,
// which reads as empty).
LinuxStore bundleOnlyStore(const std::string& base, const std::string& bundle) {
    return LinuxStore({.scope = Scope::system,
                       .dir = base + "/state",
                       .anchors = base + "/anchors",
                       .update = "/usr/sbin/update-ca-certificates",
                       .bundle = bundle});
}

// What the snapshot must hold for a bundle, from the whole file walked by
// the line-by-line decoder: entries and legacy candidates in bundle order.
std::pair<SnapshotMap, std::vector<std::string>> expectedFromWholeBundle(const std::string& text,
                                                                         const std::string& bundle) {
    SnapshotMap entries;
    std::vector<std::string> candidates;
    ByteView rest = asBytes(text);
    while (std::optional<PemDecoded> block = test::pem_by_lines::decodePemByLines(rest)) {
        rest = block->Rest;
        if (block->Block.Type != "CERTIFICATE") continue;
        const std::string sha = digest(block->Block.Data);
        entries.insert_or_assign("root:" + sha, Entry{sha, Role::root, bundle});
        if (auto candidate = legacyCandidateByParse(block->Block.Data, Role::root)) {
            candidates.push_back(candidate->SHA256 + " " + candidate->Subject);
        }
    }
    return {entries, candidates};
}

// A bundle of several windows: blocks of every kind cut by the window's
// edges, CRLF blocks, headers, junk, other labels, an unparsable block, a
// block longer than a window, and legacy candidates near its start, middle
// and end. The snapshot is what a walk over the whole file gives, on every
// path of the byte loops.
TEST(SystemBundleSnapshot, WindowsGiveWhatTheWholeFileGives) {
    test::TempDir temp;
    const std::string bundle = temp.path() + "/ca-certificates.crt";
    const TestCert legacy = makeRoot({.commonName = "Old VEXA Root"});
    const TestCert legacyLower = makeRoot({.commonName = "vexa Lab"});
    std::vector<TestCert> plain;
    for (int i = 0; i < 40; ++i) plain.push_back(makeRoot({.commonName = "Plain " + std::to_string(i)}));
    std::string text = "# bundle\n" + pem(legacy);
    Bytes large(300000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (int round = 0; round < 30; ++round) {
        for (std::size_t i = 0; i < plain.size(); ++i) {
            std::string block = pem(plain[(i + static_cast<std::size_t>(round)) % plain.size()]);
            switch ((i + static_cast<std::size_t>(round)) % 7) {
                case 0: block = replaceAll(block, "\n", "\r\n"); break;
                case 1: block = "junk " + std::to_string(i) + "\n" + block; break;
                case 2: block = relabel(block, "TRUSTED CERTIFICATE"); break;
                case 3: block.insert(block.find('\n') + 1, "Comment: x\n\n"); break;
                default: break;
            }
            text += block;
        }
        if (round == 15) text += pem(legacyLower) + encodeCertificatePem(large);
        if (round == 20) text += "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    }
    text += pem(legacy) + "-----BEGIN CERTIFICATE-----\nAAAA";
    ASSERT_GT(text.size(), std::size_t{1} << 20);  // four windows and more
    writeText(bundle, text);
    const auto [entries, candidates] = expectedFromWholeBundle(text, bundle);
    ASSERT_EQ(candidates.size(), 3u);

    for (const bool portable : {true, false}) {
        SCOPED_TRACE(portable ? "portable path" : "processor's path");
        forcePortablePathsForTesting(portable);
        LinuxStore store = bundleOnlyStore(temp.path(), bundle);
        Result<SnapshotMap> snapshot = store.Snapshot();
        ASSERT_TRUE(snapshot) << snapshot.error().text();
        EXPECT_EQ(*snapshot, entries);
        std::vector<std::string> found;
        for (const LegacyCandidate& c : store.InventoryCandidates()) found.push_back(c.SHA256 + " " + c.Subject);
        EXPECT_EQ(found, candidates);
    }
    forcePortablePathsForTesting(false);
}

// The guarantees of a bounded read hold for the bundle read in windows: a
// bundle grown past the bound after it was looked at, or replaced by
// another file, fails the snapshot with the same error as a whole read,
// and no candidate found in the windows read before that is left behind;
// one that shrinks is read as it now is.
TEST(SystemBundleSnapshot, ChangesWhileReadFailAsAWholeReadWould) {
    test::TempDir temp;
    const std::string bundle = temp.path() + "/ca-certificates.crt";
    const std::string legacy = pem(makeRoot({.commonName = "VEXA Root"}));
    const std::string atBound = legacy + std::string(static_cast<std::size_t>(systemBundleBound) - legacy.size(), '\n');
    LinuxStore store = bundleOnlyStore(temp.path(), bundle);

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* outcome;
        std::size_t candidates;
    };
    const Case cases[] = {
        {"grown past the bound", [&] { std::ofstream(bundle, std::ios::app) << "\n"; }, "INPUT_TOO_LARGE", 0},
        {"replaced",
         [&] {
             writeText(bundle + ".new", legacy);
             fs::rename(bundle + ".new", bundle);
         },
         "INPUT_CHANGED", 0},
        {"shrunk", [&] { fs::resize_file(bundle, legacy.size()); }, "ok", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(bundle, atBound);
        ASSERT_TRUE(store.Snapshot());
        ASSERT_EQ(store.InventoryCandidates().size(), 1u);
        vexa::fs::setRaceHook([&](std::string_view point, std::string_view path) {
            if (point == "looked" && path == bundle) c.change();
        });
        EXPECT_EQ(outcome(store.Snapshot()), c.outcome);
        vexa::fs::setRaceHook(nullptr);
        EXPECT_EQ(store.InventoryCandidates().size(), c.candidates);
    }
}

}  // namespace
}  // namespace vexa
