/*
 * Tests reading and writing the ledger of managed certificates, a JSON document named managed.json
 * in a state directory. The cases cover the empty ledger when nothing exists, directory and file
 * custody for each scope, shape and entry validation, exact writer output, time precision, the
 * 512-entry limit and the reader's byte bound. Helpers build Managed values and JSON text with
 * overrides per case, and the fixture creates a state subdirectory with mode 0700 under a fresh
 * base in /tmp. Cases involving system scope or other owners need root and skip otherwise.
 */
#include "state/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "support/files.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::outcome;
using test::readText;
using test::writeText;

// A uid other than root, used as a foreign owner for chown and seteuid.
constexpr uid_t otherUid = 12345;

// These are lower-case 64-character hex strings, well-formed as SHA-256 digests. catalogDigest
// fills every entry's catalog field unless a case overrides it.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');
const std::string catalogDigest(64, 'c');

// The location is derived from the digest, and the 250000000 nanoseconds show up as a ".25"
// fraction in WrittenTextIsExact.
Managed managed(const std::string& sha256, const std::string& role, EntryState state) {
    Managed m;
    m.SHA256 = sha256;
    m.Role = parseTerm<Role>(role);
    m.Location = "/usr/local/share/ca-certificates/vexa-managed-" + sha256 + ".crt";
    m.CatalogSHA256 = catalogDigest;
    m.AddedAt = Time::fromUnix(1790000000, 250000000);
    m.State = state;
    return m;
}

// One entry in JSON, with the fields that a case overrides.
std::string entryJson(const std::string& key, const std::string& sha256, const std::string& role,
                      const std::string& state, const std::string& catalog = catalogDigest) {
    // The key is passed apart from the role and digest, so cases can make it disagree with either.
    // Location and added_at are fixed.
    return "\"" + key + "\": {\"sha256\": \"" + sha256 + "\", \"role\": \"" + role +
           "\", \"location\": \"/x\", \"catalog_sha256\": \"" + catalog +
           "\", \"added_at\": \"2026-10-13T08:00:00Z\", \"state\": \"" + state + "\"}";
}

// The scope defaults to user, the scope the reading tests ask for.
std::string documentWith(const std::string& entries, const std::string& scope = "user") {
    return "{\"schema\": \"VEXA.CertificateInstallerManagedState.v1\", \"scope\": \"" + scope + "\", \"entries\": {" +
           entries + "}}";
}

// A state directory of the scope's shape under /tmp (root-owned and sticky),
// owned by the running user.
class LedgerDir : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-ledger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The state directory sits under the mkdtemp base, so tests can put links and files beside
        // it and change its mode without touching the base.
        dir_ = base_ + "/state";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        // If SetUp failed before mkdtemp succeeded, base_ is empty and nothing is removed.
        if (!base_.empty()) fs::remove_all(base_);
    }
    std::string file() const { return dir_ + "/managed.json"; }

    std::string base_;
    std::string dir_;
};

// Neither a missing parent nor a missing file is an error, and neither is created. The result
// equals emptyLedger, whose map is present but empty.
TEST_F(LedgerDir, MissingDirectoryOrFileGivesTheEmptyLedgerAndCreatesNothing) {
    const std::string missing = base_ + "/absent/state";
    Result<Ledger> none = readLedger(missing, Scope::user);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, emptyLedger(Scope::user));
    ASSERT_TRUE(none->Entries.has_value());
    EXPECT_TRUE(none->Entries->empty());
    EXPECT_FALSE(fs::exists(base_ + "/absent"));

    Result<Ledger> noFile = readLedger(dir_, Scope::user);
    ASSERT_TRUE(noFile) << noFile.error().text();
    EXPECT_EQ(*noFile, emptyLedger(Scope::user));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LedgerDir, StateDirectoryCustodyIsCheckedEvenWithoutAFile) {
    // Mode 0755 fails user custody even when no file exists.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // readable by others: not a user-scope state directory
    EXPECT_EQ(outcome(readLedger(dir_, Scope::user)), "STATE_DIRECTORY_CUSTODY_INVALID");

    const std::string link = base_ + "/link";
    ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
    // A symlink to a valid directory is refused for system scope as well.
    EXPECT_EQ(outcome(readLedger(link, Scope::system)), "STATE_DIRECTORY_CUSTODY_INVALID");
}

TEST_F(LedgerDir, DocumentsAreCheckedForShapeAndEntries) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string rootKey = "root:" + digestA;
    // {} and a missing entries field are accepted, but an explicit null entries field is refused.
    // Roles, states and digests must match exactly, including case, and each key must repeat its
    // entry's role and digest.
    const std::vector<Case> cases = {
        {"empty object", "{}", "ok"},
        {"empty entries", "{\"entries\": {}}", "ok"},
        {"all four states",
         documentWith(entryJson(rootKey, digestA, "root", "added") + ", " +
                      entryJson("root:" + digestB, digestB, "root", "add_prepared") + ", " +
                      entryJson("intermediate:" + digestA, digestA, "intermediate", "remove_prepared") + ", " +
                      entryJson("intermediate:" + digestB, digestB, "intermediate", "removed")),
         "ok"},
        {"null entries", "{\"entries\": null}", "LEDGER_SHAPE_INVALID"},
        {"wrong schema", "{\"schema\": \"VEXA.CertificateInstallerManagedState.v2\"}", "LEDGER_SHAPE_INVALID"},
        {"other scope", documentWith("", "system"), "LEDGER_SHAPE_INVALID"},
        {"key names another role", documentWith(entryJson(rootKey, digestA, "intermediate", "added")),
         "LEDGER_ENTRY_INVALID"},
        {"key names another digest", documentWith(entryJson(rootKey, digestB, "root", "added")),
         "LEDGER_ENTRY_INVALID"},
        {"upper-case digest",
         documentWith(entryJson("root:" + std::string(64, 'A'), std::string(64, 'A'), "root", "added")),
         "LEDGER_ENTRY_INVALID"},
        {"short catalog digest", documentWith(entryJson(rootKey, digestA, "root", "added", "abc")),
         "LEDGER_ENTRY_INVALID"},
        {"unknown role", documentWith(entryJson("leaf:" + digestA, digestA, "leaf", "added")), "LEDGER_ENTRY_INVALID"},
        {"state in other case", documentWith(entryJson(rootKey, digestA, "root", "Added")), "LEDGER_ENTRY_INVALID"},
        {"null entry", documentWith("\"" + rootKey + "\": null"), "LEDGER_ENTRY_INVALID"},
        {"unknown key", "{\"entries\": {}, \"owner\": \"me\"}", "json: unknown field \"owner\""},
        {"repeated key", "{\"scope\": \"user\", \"scope\": \"user\"}", "DUPLICATE_OR_INVALID_JSON_KEY"},
        {"trailing data", "{} {}", "TRAILING_JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file(), c.text, 0600);
        Result<Ledger> ledger = readLedger(dir_, Scope::user);
        EXPECT_EQ(outcome(ledger), c.expected);
        // An accepted document, even {} with no schema or scope, comes back with the schema, the
        // caller's scope and a present map, so absent fields take these values.
        if (ledger) {
            EXPECT_EQ(ledger->Schema, ledgerSchema);
            EXPECT_EQ(ledger->Scope, Scope::user);
            ASSERT_TRUE(ledger->Entries.has_value());
        }
    }
    // The stored text remove_prepared maps to removePrepared, and the location is kept as written.
    writeText(file(), documentWith(entryJson(rootKey, digestA, "root", "remove_prepared")), 0600);
    Result<Ledger> prepared = readLedger(dir_, Scope::user);
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_EQ(prepared->Entries->size(), 1u);
    const Managed& entry = prepared->Entries->at(rootKey);
    EXPECT_EQ(entry.State, EntryState::removePrepared);
    EXPECT_EQ(entry.Location, "/x");
    EXPECT_EQ(formatUTC(entry.AddedAt), "2026-10-13T08:00:00Z");
}

// An "added_at" with more than nine fraction digits, as another writer of
// RFC 3339 text may produce, is read to the nanosecond and written back with
// nine digits at most.
TEST_F(LedgerDir, TimeWithALongFractionIsReadAndWrittenBackTruncated) {
    const std::string rootKey = "root:" + digestA;
    std::string text = documentWith(entryJson(rootKey, digestA, "root", "added"));
    const std::string written = "2026-10-13T08:00:00Z";
    // 10:00 at +02:00 becomes 08:00 UTC, and the 16 fraction digits keep their first nine,
    // 123456789 ns.
    text.replace(text.find(written), written.size(), "2026-10-13T10:00:00.1234567891234567+02:00");
    writeText(file(), text, 0600);

    Result<Ledger> ledger = readLedger(dir_, Scope::user);
    ASSERT_TRUE(ledger) << ledger.error().text();
    const Managed& entry = ledger->Entries->at(rootKey);
    EXPECT_EQ(entry.AddedAt.nanos, 123456789u);
    EXPECT_EQ(formatUTC(entry.AddedAt), "2026-10-13T08:00:00.123456789Z");

    // Writing back gives the nine-digit UTC form, and reading it again yields the same instant.
    ASSERT_EQ(outcome(writeLedger(dir_, *ledger)), "ok");
    EXPECT_NE(readText(file()).find("\"added_at\": \"2026-10-13T08:00:00.123456789Z\""), std::string::npos);
    Result<Ledger> back = readLedger(dir_, Scope::user);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(compareInstants(back->Entries->at(rootKey).AddedAt, entry.AddedAt), std::strong_ordering::equal);
}

TEST_F(LedgerDir, WrittenTextIsExact) {
    if (::geteuid() != 0) GTEST_SKIP() << "a system-scope ledger is written by root only";
    // Both entries share digestA and their keys differ only in the role prefix. The writer lists
    // them in key order, whatever the insertion order.
    Ledger ledger = emptyLedger(Scope::system);
    Managed intermediate = managed(digestA, "intermediate", EntryState::added);
    intermediate.Location = "/var/lib/vexa-certificate-installer/chain/vexa-managed-" + digestA + ".crt";
    Managed root = managed(digestA, "root", EntryState::addPrepared);
    root.Location = "";
    // A whole-second time is written with no fraction, while managed()'s 250000000 ns becomes
    // ".25"; the empty location is written as "".
    root.AddedAt = Time::fromUnix(1790000000);
    // Inserted out of order: the file lists "intermediate:..." before "root:...".
    ledger.Entries->emplace(entryKey(root), root);
    ledger.Entries->emplace(entryKey(intermediate), intermediate);
    // The system-scope write runs only after the directory is opened to 0755.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    ASSERT_EQ(outcome(writeLedger(dir_, ledger)), "ok");
    const std::string expected =
        "{\n"
        "  \"schema\": \"VEXA.CertificateInstallerManagedState.v1\",\n"
        "  \"scope\": \"system\",\n"
        "  \"entries\": {\n"
        "    \"intermediate:" +
        digestA +
        "\": {\n"
        "      \"sha256\": \"" +
        digestA +
        "\",\n"
        "      \"role\": \"intermediate\",\n"
        "      \"location\": \"/var/lib/vexa-certificate-installer/chain/vexa-managed-" +
        digestA +
        ".crt\",\n"
        "      \"catalog_sha256\": \"" +
        catalogDigest +
        "\",\n"
        "      \"added_at\": \"2026-09-21T14:13:20.25Z\",\n"
        "      \"state\": \"added\"\n"
        "    },\n"
        "    \"root:" +
        digestA +
        "\": {\n"
        "      \"sha256\": \"" +
        digestA +
        "\",\n"
        "      \"role\": \"root\",\n"
        "      \"location\": \"\",\n"
        "      \"catalog_sha256\": \"" +
        catalogDigest +
        "\",\n"
        "      \"added_at\": \"2026-09-21T14:13:20Z\",\n"
        "      \"state\": \"add_prepared\"\n"
        "    }\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(readText(file()), expected);
    // The system ledger is 0644, and the exact text reads back equal to the ledger that was
    // written.
    EXPECT_EQ(modeOf(file()), 0644);

    Result<Ledger> back = readLedger(dir_, Scope::system);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ledger);
}

TEST_F(LedgerDir, FileModeFollowsTheLedgersOwnScope) {
    if (::geteuid() != 0) GTEST_SKIP() << "a system-scope ledger is written by root only";
    // Under umask 077 the user ledger is 0600 and ends with exactly one newline.
    const mode_t umaskBefore = ::umask(077);
    Ledger user = emptyLedger(Scope::user);
    user.Entries->emplace("root:" + digestB, managed(digestB, "root", EntryState::removed));
    EXPECT_EQ(outcome(writeLedger(dir_, user)), "ok");
    EXPECT_EQ(modeOf(file()), 0600);
    const std::string text = readText(file());
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_FALSE(text.ends_with("\n\n")) << text;

    // Replacing a private file with a system ledger opens it to readers, whatever the umask.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // The system ledger that replaces it is 0644 although the umask is still 077, which is
    // restored only afterwards.
    EXPECT_EQ(outcome(writeLedger(dir_, emptyLedger(Scope::system))), "ok");
    EXPECT_EQ(modeOf(file()), 0644);
    ::umask(umaskBefore);
    EXPECT_EQ(readText(file()),
              "{\n  \"schema\": \"VEXA.CertificateInstallerManagedState.v1\",\n  \"scope\": \"system\",\n"
              "  \"entries\": {}\n}\n");
}

TEST_F(LedgerDir, FiveHundredTwelveEntriesAreReadAndOneMoreIsRefused) {
    Ledger ledger = emptyLedger(Scope::user);
    // Digests of the decimal strings 0 to 511 give 512 distinct, well-formed keys.
    auto addEntry = [&](int i) {
        const std::string sha = digest(asBytes(std::to_string(i)));
        ledger.Entries->emplace(entryKey(Role::root, sha), managed(sha, "root", EntryState::added));
    };
    for (int i = 0; i < 512; ++i) addEntry(i);
    ASSERT_EQ(outcome(writeLedger(dir_, ledger)), "ok");
    Result<Ledger> full = readLedger(dir_, Scope::user);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->Entries->size(), 512u);
    EXPECT_EQ(*full, ledger);

    addEntry(512);
    EXPECT_EQ(outcome(writeLedger(dir_, ledger)), "ok");  // the writer does not count
    // The 513th entry is written, but the reader refuses the whole document.
    EXPECT_EQ(outcome(readLedger(dir_, Scope::user)), "LEDGER_SHAPE_INVALID");
}

TEST_F(LedgerDir, FileCustodyIsCheckedAfterTheRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
    struct Case {
        const char* name;
        Scope scope;
        mode_t mode;
        uid_t owner;
        std::string expected;
    };
    // For system scope, any group or other write bit or an owner other than root fails custody. A
    // user file owned by the caller passes with 0644.
    const std::vector<Case> cases = {
        {"system 0644 root", Scope::system, 0644, 0, "ok"},
        {"system 0664", Scope::system, 0664, 0, "LEDGER_FILE_CUSTODY_INVALID"},
        {"system 0646", Scope::system, 0646, 0, "LEDGER_FILE_CUSTODY_INVALID"},
        {"system, not root's", Scope::system, 0644, otherUid, "LEDGER_FILE_CUSTODY_INVALID"},
        {"user 0644 own", Scope::user, 0644, 0, "ok"},
        {"user, another user's", Scope::user, 0600, otherUid, "LEDGER_FILE_CUSTODY_INVALID"},
    };
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file(), documentWith("", std::string(termText(c.scope))), c.mode);
        ASSERT_EQ(::chown(file().c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
        // The direct check and the full read must give the same code for each case.
        EXPECT_EQ(outcome(checkLedgerFile(file(), c.scope)), c.expected);
        EXPECT_EQ(outcome(readLedger(dir_, c.scope)), c.expected);
    }
}

TEST_F(LedgerDir, LinksAndOtherFileTypesAreRefused) {
    const std::string good = base_ + "/good.json";
    writeText(good, "{}", 0600);
    ASSERT_EQ(::symlink(good.c_str(), file().c_str()), 0);
    // The bounded reader refuses the link before the custody check is reached.
    EXPECT_EQ(outcome(readLedger(dir_, Scope::user)), "INPUT_NOT_BOUNDED_REGULAR_FILE");
    // The two paths refuse a link with different codes: the reader rejects it first, the direct
    // check through custody.
    EXPECT_EQ(outcome(checkLedgerFile(file(), Scope::user)), "LEDGER_FILE_CUSTODY_INVALID");
    // The writer leaves the link and its target alone.
    EXPECT_EQ(outcome(writeLedger(dir_, emptyLedger(Scope::user))), "OUTPUT_NOT_REGULAR");
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(readText(good), "{}");

    ASSERT_EQ(::unlink(file().c_str()), 0);
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    EXPECT_EQ(outcome(checkLedgerFile(file(), Scope::user)), "LEDGER_FILE_CUSTODY_INVALID");
    EXPECT_EQ(outcome(readLedger(dir_, Scope::user)), "INPUT_NOT_BOUNDED_REGULAR_FILE");

    // Unlike readLedger, the direct check treats a missing file as an error and keeps its
    // not-found classification.
    Status missing = checkLedgerFile(dir_ + "/absent.json", Scope::user);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notFound()) << missing.error().text();
}

TEST_F(LedgerDir, OversizedFileIsRefusedByTheBoundedReader) {
    // ledgerBound spaces plus two braces put the file two bytes over the bound, so it is refused
    // by size although it is valid JSON.
    writeText(file(), "{" + std::string(static_cast<std::size_t>(ledgerBound), ' ') + "}", 0600);
    EXPECT_EQ(outcome(readLedger(dir_, Scope::user)), "INPUT_NOT_BOUNDED_REGULAR_FILE");
}

TEST_F(LedgerDir, CustodyFailureAfterWriteIsReportedAndTheFileStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A system ledger written by a process that is not root cannot be root-owned.
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.c_str(), otherUid, otherUid), 0);
    ASSERT_EQ(::seteuid(otherUid), 0);
    const Status written = writeLedger(dir_, emptyLedger(Scope::system));
    // The euid is restored before any assertion, so a failure cannot leave the test running as
    // another user.
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(outcome(written), "LEDGER_FILE_CUSTODY_INVALID");
    // The write succeeded on disk, the file owned by otherUid fails system custody, and it stays
    // with the written text.
    EXPECT_NE(readText(file()).find("\"scope\": \"system\""), std::string::npos);
}

}  // namespace
}  // namespace vexa
