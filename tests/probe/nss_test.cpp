/*
 * Tests reading of NSS certificate databases that certutil creates in a temporary directory. They
 * cover trust matched by certificate content rather than nickname, trust objects written straight
 * into cert9.db through SQLite, root modules listed in pkcs11.txt and their parameters, damaged,
 * linked and locked databases, and where a home's databases are found. The NssDatabases fixture
 * creates a fresh database holding one certificate trusted as "C,," under an unrelated nickname
 * and one held with no trust. It asks about those two plus one never added, reading through an
 * fs::Dir handle and readNssDatabase and comparing the Holding per digest. Tests skip when
 * certutil, the system bundle or the p11-kit module is not present.
 */
#include "probe/nss.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "probe/home.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vexa::probe {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* certutil = "/usr/bin/certutil";

class NssDatabases : public ::testing::Test {
protected:
    void SetUp() override {
        // Every NssDatabases test needs certutil, so all of them skip without it.
        if (!stdfs::exists(certutil)) GTEST_SKIP() << certutil << " is missing (package libnss3-tools)";
        db = dir.path() + "/db";
        stdfs::create_directories(db);
        // -N with --empty-password creates the sql: database without asking for a password, so no
        // terminal is needed.
        run({certutil, "-N", "-d", "sql:" + db, "--empty-password"});
        // The nickname shares nothing with the certificate's common name, so a match can only come
        // from the certificate itself.
        add(trusted, "Some Other Name", "C,,");
        add(held, "held", ",,");
    }
    void run(const std::vector<std::string>& argv) {
        auto r = test::runProgram(argv);
        ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().text());
    }
    void add(const test::TestCert& cert, const std::string& nickname, const std::string& trust) {
        // The PEM file is named by the certificate's digest, so adding different certificates
        // never overwrites one another's file.
        const std::string pem = dir.path() + "/" + test::sha256Hex(cert.der) + ".pem";
        test::writeText(pem, encodeCertificatePem(cert.der));
        run({certutil, "-A", "-d", "sql:" + db, "-n", nickname, "-t", trust, "-i", pem});
    }
    NssReading read(std::string_view implied = {}) {
        // The directory is opened again on each call, so every read sees the files as they are at
        // that moment.
        auto opened = fs::Dir::open(db);
        EXPECT_TRUE(opened) << opened.error().text();
        return readNssDatabase(*opened, asked, implied);
    }
    // A CA certificate of the system bundle (Mozilla's list on Debian).
    static Bytes systemRoot() {
        const std::string text = test::readText("/etc/ssl/certs/ca-certificates.crt");
        auto block = decodePem(asBytes(text));
        // The whole bundle's text is decoded as one PEM block. When decoding fails the result is
        // empty Bytes, which callers treat as a reason to skip.
        return block ? block->Block.Data : Bytes{};
    }

    test::TempDir dir;
    std::string db;
    test::TestCert trusted = test::makeRoot({.commonName = "NSS Test Trusted", .keySlot = 31});
    test::TestCert held = test::makeRoot({.commonName = "NSS Test Held", .keySlot = 32});
    test::TestCert absent = test::makeRoot({.commonName = "NSS Test Absent", .keySlot = 33});
    // The order is fixed: index 0 is trusted, 1 is held and 2 is absent. Tests use these indexes
    // and append the system root as index 3.
    std::vector<Asked> asked{{test::sha256Hex(trusted.der), trusted.der},
                             {test::sha256Hex(held.der), held.der},
                             {test::sha256Hex(absent.der), absent.der}};
};

// Every file of a directory with its content and modification time.
std::map<std::string, std::string> snapshotOf(const std::string& dir) {
    // Each entry is the file's content plus its modification time to the nanosecond, so even a
    // rewrite with the same bytes shows up. lstat keeps links from being followed.
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        files[entry.path().filename()] = test::readText(entry.path()) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                         std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
}

TEST_F(NssDatabases, TrustIsMatchedByTheCertificateNotTheNickname) {
    const auto before = snapshotOf(db);
    const NssReading r = read();
    ASSERT_EQ(r.state, StoreState::read) << r.cause;
    // The "C,," trust given at SetUp makes this certificate an anchor, and names maps its digest
    // to the nickname found.
    EXPECT_EQ(r.holding(asked[0].SHA256), Holding::anchor);
    EXPECT_EQ(r.names.at(asked[0].SHA256), "Some Other Name");
    EXPECT_EQ(r.holding(asked[1].SHA256), Holding::held);
    EXPECT_EQ(r.holding(asked[2].SHA256), Holding::absent);
    // A freshly created pkcs11.txt names no root module.
    EXPECT_EQ(r.rootModule, "");
    // Read-only: nothing in the database's directory changed, nothing was added.
    EXPECT_EQ(snapshotOf(db), before);
}

// A PKCS #11 trust object as newer NSS releases (Firefox's own) write it
// into cert9.db, for `cert`'s issuer and serial number, with this
// server-authentication trust.
void addTrustObject(const std::string& certDb, const test::TestCert& cert, unsigned long serverAuth, int id) {
    const unsigned char* p = cert.der.data();
    // d2i_X509 moves p forward; the parse is needed only to extract the issuer name and serial
    // number in DER.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
    ASSERT_NE(x, nullptr);
    unsigned char* issuer = nullptr;
    unsigned char* serial = nullptr;
    // With a null output pointer, the i2d calls allocate the buffers, which OPENSSL_free releases
    // at the end.
    const int issuerSize = i2d_X509_NAME(X509_get_issuer_name(x), &issuer);
    const int serialSize = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
    X509_free(x);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(certDb.c_str(), &db), SQLITE_OK);
    // The column appears with the first object that has the attribute.
    sqlite3_exec(db, "ALTER TABLE nssPublic ADD COLUMN a62c", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO nssPublic (id, a0, a81, a82, a62c) VALUES (?, ?, ?, ?, ?)", -1,
                                 &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // Both values are four bytes, most significant first. Only the low byte of serverAuth is
    // stored, so it must be below 256.
    const unsigned char trustClass[4] = {0, 0, 0, 0x0B};
    const unsigned char trust[4] = {0, 0, 0, static_cast<unsigned char>(serverAuth)};
    // The caller gives each object its own id, so the three inserts do not collide.
    sqlite3_bind_int(insert, 1, id);
    // SQLITE_TRANSIENT makes SQLite copy each buffer before the local arrays and the OpenSSL
    // buffers are freed.
    sqlite3_bind_blob(insert, 2, trustClass, 4, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, issuer, issuerSize, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, serial, serialSize, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 5, trust, 4, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    OPENSSL_free(issuer);
    OPENSSL_free(serial);
}

// The trust NSS 3.87 cannot see (certutil -L shows ",,") decides: an anchor
// object makes a held certificate trusted, a distrust object overrides the
// older record's trust, and an object without its certificate trusts nothing.
TEST_F(NssDatabases, TrustObjectsOfNewerNssReleasesAreRead) {
    const std::string certDb = db + "/cert9.db";
    {
        // Before any object is added the column does not exist, and the answer is an empty result,
        // not an error.
        auto none = pkcsServerAuthTrust(certDb);
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_TRUE(none->empty());  // no such column yet: no trust object
    }
    addTrustObject(certDb, held, cktTrustAnchor, 424201);
    addTrustObject(certDb, trusted, cktNotTrusted, 424202);
    addTrustObject(certDb, absent, cktTrustAnchor, 424203);
    const NssReading r = read();
    ASSERT_EQ(r.state, StoreState::read) << r.cause;
    // held has an anchor object, so it is trusted. trusted now carries a distrust object and drops
    // to held. absent has only an object and no certificate, so it stays absent.
    EXPECT_EQ(r.holding(asked[1].SHA256), Holding::anchor);
    EXPECT_EQ(r.holding(asked[0].SHA256), Holding::held);
    EXPECT_EQ(r.holding(asked[2].SHA256), Holding::absent);
    // A database that is not SQLite is an error, not an empty answer.
    test::writeText(dir.path() + "/not.db", "not a database");
    EXPECT_FALSE(pkcsServerAuthTrust(dir.path() + "/not.db"));
}

TEST_F(NssDatabases, RootModulesAreReportedAndOnlyTheSystemsOwnCopiesLoaded) {
    const Bytes mozilla = systemRoot();
    if (mozilla.empty()) GTEST_SKIP() << "no system bundle to take a CA from";
    // The system root becomes asked[3].
    asked.push_back({test::sha256Hex(mozilla), mozilla});
    struct Case {
        std::string library;
        std::string module;
        bool follows;
        bool systemRootTrusted;
    };
    // An empty library means the unchanged list. evil.so is named with a path that does not exist.
    // libnssckbi.so and p11-kit-trust.so are the system's modules, and only the last follows the
    // system store.
    const std::vector<Case> cases{
        {"", "", false, false},
        {"/tmp/does-not-exist/evil.so", "evil.so", false, false},
        {"libnssckbi.so", "libnssckbi.so", false, true},
        {"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so", "p11-kit-trust.so", true, true},
    };
    // Each case rewrites pkcs11.txt from this saved copy, so module entries do not pile up across
    // cases.
    const std::string list = test::readText(db + "/pkcs11.txt");
    for (const Case& c : cases) {
        // A system module not installed on this machine is skipped. evil.so and the empty case
        // always run.
        if (!c.module.empty() && c.module != "evil.so" && systemModulePath(c.module).empty()) continue;
        test::writeText(db + "/pkcs11.txt",
                        c.library.empty() ? list : list + "\nlibrary=" + c.library + "\nname=root module\n");
        const NssReading r = read();
        ASSERT_EQ(r.state, StoreState::read) << c.library << ": " << r.cause;
        // The module is reported by its file name alone, whatever path the entry gives.
        EXPECT_EQ(r.rootModule, c.module) << c.library;
        EXPECT_EQ(moduleFollowsSystem(r.rootModule), c.follows) << c.library;
        // The system root is an anchor only when a system module is loaded. evil.so is reported
        // but not loaded, so the root stays absent.
        EXPECT_EQ(r.holding(asked[3].SHA256), c.systemRootTrusted ? Holding::anchor : Holding::absent) << c.library;
        // The database's own anchor holds in every case.
        EXPECT_EQ(r.holding(asked[0].SHA256), Holding::anchor) << c.library;
    }
    // A profile of a program that loads the built-in roots by itself.
    test::writeText(db + "/pkcs11.txt", list);
    // The second argument to read() names a module the program loads by itself, and it is reported
    // even though pkcs11.txt lists none.
    if (!systemModulePath(nssBuiltinRoots).empty()) {
        EXPECT_EQ(read(nssBuiltinRoots).rootModule, nssBuiltinRoots);
    }
}

// vexa-certificate-follow restricts the p11-kit trust module of a database
// to the installer's managed files; the probe loads it the same way, and
// not at all with parameters that name anything else.
TEST_F(NssDatabases, AModuleRestrictedToManagedFilesServesOnlyThem) {
    const std::string module = systemModulePath(p11kitTrustModule);
    const Bytes mozilla = systemRoot();
    if (module.empty() || mozilla.empty()) GTEST_SKIP() << "needs p11-kit-trust.so and a system bundle";
    asked.push_back({test::sha256Hex(mozilla), mozilla});
    const std::string anchors = dir.path() + "/anchors";
    stdfs::create_directories(anchors);
    // The managed file is named vexa-managed-<digest>.crt after absent's digest and holds absent's
    // PEM, so only a module restricted to it can make absent an anchor.
    const std::string managed = anchors + "/vexa-managed-" + asked[2].SHA256 + ".crt";
    test::writeText(managed, encodeCertificatePem(absent.der));
    struct Case {
        std::string name;
        std::string parameters;  // of the database's module; empty for none
        std::string managedAnchors;
        std::string addedModule;
        Holding managedRoot, systemRoot;
        bool unknown;
    };
    // Only parameters naming managed files alone, with a managed directory known, make the managed
    // root an anchor. No parameters, or an added module such as a policy's, load the whole store
    // instead. Any other parameters, or an unknown directory, load nothing and mark the system
    // root unknown.
    const std::vector<Case> cases{
        {"managed files only", "paths=" + managed, anchors, "", Holding::anchor, Holding::absent, false},
        {"no parameters: the whole store", "", anchors, "", Holding::absent, Holding::anchor, false},
        {"a policy's module beside it", "paths=" + managed, anchors, "p11-kit-trust.so", Holding::absent,
         Holding::anchor, false},
        {"no managed directory known", "paths=" + managed, "", "", Holding::absent, Holding::absent, true},
        {"the system bundle", "paths=/etc/ssl/certs/ca-certificates.crt", anchors, "", Holding::absent, Holding::absent,
         true},
        {"a managed file and another", "paths=" + managed + ":/etc/passwd", anchors, "", Holding::absent,
         Holding::absent, true},
        {"another parameter", "paths=" + managed + " verbose", anchors, "", Holding::absent, Holding::absent, true},
    };
    const std::string list = test::readText(db + "/pkcs11.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parameters line is written only when the case has parameters.
        test::writeText(db + "/pkcs11.txt", list + "\nlibrary=" + module + "\nname=VEXA managed roots\n" +
                                                (c.parameters.empty() ? "" : "parameters=" + c.parameters + "\n"));
        auto opened = fs::Dir::open(db);
        ASSERT_TRUE(opened) << opened.error().text();
        // A fresh handle is opened for each case, after pkcs11.txt has been rewritten.
        const NssReading r = readNssDatabase(*opened, asked, {}, c.addedModule, true, c.managedAnchors);
        ASSERT_EQ(r.state, StoreState::read) << r.cause;
        EXPECT_EQ(r.rootModule, p11kitTrustModule);
        EXPECT_EQ(r.holding(asked[2].SHA256), c.managedRoot);
        EXPECT_EQ(r.holding(asked[3].SHA256), c.systemRoot);
        // What the database holds as an anchor is certain whatever the module.
        EXPECT_EQ(r.holding(asked[0].SHA256), Holding::anchor);
        EXPECT_FALSE(r.unknown.contains(asked[0].SHA256));
        // Only the system root can be unknown, and the reason given names the parameters.
        EXPECT_EQ(r.unknown.contains(asked[3].SHA256), c.unknown);
        if (c.unknown) {
            EXPECT_NE(r.unknown.at(asked[3].SHA256).find("parameters"), std::string::npos);
        }
    }
}

TEST(ModuleParameters, OnlyManagedFilesOfTheManagedDirectoryAreFollowed) {
    const std::string dir = "/usr/local/share/ca-certificates";
    // The digest is 64 lowercase hex characters. Other cases use '0' to stay valid or 'A' to break
    // the lowercase rule.
    const std::string digest(64, 'a');
    const std::string file = dir + "/vexa-managed-" + digest + ".crt";
    // Two managed files joined by a colon are accepted. An empty list, a trailing colon, uppercase
    // hex, a .pem suffix, "..", a subdirectory, the directory itself, a capitalised key and a
    // missing "paths=" are all refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {"paths=" + file, true},
        {"paths=" + file + ":" + dir + "/vexa-managed-" + std::string(64, '0') + ".crt", true},
        {"paths=", false},
        {"paths=" + file + ":", false},
        {"paths=" + dir + "/vexa-managed-" + std::string(64, 'A') + ".crt", false},
        {"paths=" + dir + "/vexa-managed-" + digest + ".pem", false},
        {"paths=" + dir + "/../vexa-managed-" + digest + ".crt", false},
        {"paths=" + dir + "/sub/vexa-managed-" + digest + ".crt", false},
        {"paths=" + dir, false},
        {"Paths=" + file, false},
        {file, false},
    };
    for (const auto& [parameters, follows] : cases) {
        EXPECT_EQ(followsManagedFilesOnly(parameters, dir), follows) << parameters;
    }
    // With no managed directory, no parameters are ever accepted.
    EXPECT_FALSE(followsManagedFilesOnly("paths=" + file, ""));
    // The parameters belong to the entry of the module named, not to another's.
    const std::string list =
        "library=\nname=NSS Internal\nparameters=configdir='sql:/x'\n\nlibrary=/usr/lib/pkcs11/p11-kit-trust.so\n"
        "name=VEXA managed roots\nparameters=\"paths=" +
        file + "\"\nNSS=trustOrder=100\n";
    // The quotes around the value in the file are not part of the result, and the NSS= line that
    // follows is not either.
    EXPECT_EQ(moduleParametersOf(list, p11kitTrustModule), "paths=" + file);
    // The blank line ends the p11-kit entry, so the parameters belong to other.so and the p11-kit
    // module has none.
    EXPECT_EQ(moduleParametersOf("library=/usr/lib/pkcs11/p11-kit-trust.so\nname=x\n\nlibrary=other.so\n"
                                 "parameters=paths=/x\n",
                                 p11kitTrustModule),
              "");
}

TEST_F(NssDatabases, DamagedOrLinkedDatabasesAreUnreadable) {
    const std::string cert9 = db + "/cert9.db";
    const std::string original = test::readText(cert9);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string cause;  // part of the cause
    };
    const std::vector<Case> cases{
        {"truncated", [&] { test::writeText(cert9, original.substr(0, 100)); }, "NSS: "},
        {"garbage", [&] { test::writeText(cert9, std::string(8192, 'x')); }, "NSS: "},
        {"a link",
         [&] {
             test::writeText(dir.path() + "/elsewhere.db", original);
             stdfs::remove(cert9);
             // The link's target is an intact copy of the database, yet the read is refused with
             // the error text expected below.
             stdfs::create_symlink(dir.path() + "/elsewhere.db", cert9);
         },
         "Too many levels of symbolic links"},
        {"missing", [&] { stdfs::remove(cert9); }, "No such file or directory"},
    };
    for (const Case& c : cases) {
        // The file is removed before the copy is restored, so a link left by the previous case is
        // replaced rather than written through to its target.
        stdfs::remove(cert9);
        test::writeText(cert9, original);
        c.damage();
        const NssReading r = read();
        EXPECT_EQ(r.state, StoreState::unreadable) << c.name;
        EXPECT_NE(r.cause.find(c.cause), std::string::npos) << c.name << ": " << r.cause;
        // An unreadable database yields no holdings at all, not a partial answer.
        EXPECT_TRUE(r.holdings.empty()) << c.name;
    }
}

TEST_F(NssDatabases, ADatabaseAnotherProcessHoldsLockedIsInUse) {
    const std::string flag = dir.path() + "/hold";
    test::writeText(flag, "");
    // With isolation_level=None, the explicit BEGIN EXCLUSIVE takes the lock at once. The script
    // prints "locked" and holds the lock until the flag file is removed, checking every 0.02 s.
    const std::string script =
        "import os, sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "while os.path.exists(sys.argv[2]): time.sleep(0.02)\n";
    test::writeText(dir.path() + "/lock.py", script);
    const std::string command = "/usr/bin/python3 " + dir.path() + "/lock.py " + db + "/cert9.db " + flag;
    FILE* holder = ::popen(command.c_str(), "r");
    ASSERT_NE(holder, nullptr);
    std::array<char, 16> line{};
    // fgets blocks until the script prints "locked", so the read below happens while the lock is
    // held.
    ASSERT_NE(std::fgets(line.data(), line.size(), holder), nullptr);
    ASSERT_EQ(std::string(line.data()), "locked\n");
    const NssReading locked = read();
    // The flag is removed first, because pclose waits for the script to exit and the script exits
    // only after it sees the flag gone.
    stdfs::remove(flag);
    ::pclose(holder);
    EXPECT_EQ(locked.state, StoreState::in_use) << locked.cause;
    EXPECT_NE(locked.cause.find("cert9.db"), std::string::npos) << locked.cause;
    // Once the lock is released, the same database reads normally.
    EXPECT_EQ(read().state, StoreState::read) << "released, the database reads again";
}

// Where a home's databases are, and which of them may be opened.
TEST(HomeLocations, ProfilesAndLinksOfAHome) {
    test::TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string firefox = home + "/.mozilla/firefox";
    // Real directories: a relative profile, an absolute profile inside the home, a snap chromium
    // database, and a database outside the home.
    for (const std::string& d : {firefox + "/abc.default", home + "/elsewhere/p", home + "/snap/chromium/x1/.pki/nssdb",
                                 dir.path() + "/outside/nssdb"}) {
        stdfs::create_directories(d);
    }
    // linked is a link to /etc, current is a relative link to x1, and .pki/nssdb is a link to the
    // database outside the home.
    stdfs::create_directory_symlink("/etc", firefox + "/linked");
    stdfs::create_directory_symlink("x1", home + "/snap/chromium/current");
    stdfs::create_directories(home + "/.pki");
    stdfs::create_directory_symlink(dir.path() + "/outside/nssdb", home + "/.pki/nssdb");
    // Profiles 0 and 1 are accepted. Profiles 2 to 6 are an absolute path outside the home, a
    // relative path climbing out, a link, a path that leaves through "..", and a missing
    // directory.
    test::writeText(firefox + "/profiles.ini",
                    "[Install4F96D1932A9F858E]\nDefault=abc.default\n\n"
                    "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n\n"
                    "[Profile1]\nIsRelative=0\nPath=" +
                        home +
                        "/elsewhere/p\n\n"
                        "[Profile2]\nIsRelative=0\nPath=/etc\n\n"
                        "[Profile3]\nIsRelative=1\nPath=../../../etc\n\n"
                        "[Profile4]\nIsRelative=1\nPath=linked\n\n"
                        "[Profile5]\nIsRelative=0\nPath=" +
                        home +
                        "/../outside\n\n"
                        "[Profile6]\nIsRelative=1\nPath=gone\n\n"
                        "[General]\nStartWithLastProfile=1\nVersion=2\n");
    auto opened = fs::Dir::open(home);
    ASSERT_TRUE(opened);
    struct Expected {
        std::string path;
        std::string kind;
        std::string refused;  // empty: opened; else part of the reason
    };
    // The expected order is the .pki/nssdb entry first, then the firefox profiles in file order,
    // then chromium. The refused entries are still reported, with no dir and a reason.
    const std::vector<Expected> expected{
        {home + "/.pki/nssdb", "nssdb", "symbolic link"},
        {firefox + "/abc.default", "firefox", ""},
        {home + "/elsewhere/p", "firefox", ""},
        {"/etc", "firefox", "outside"},
        {firefox + "/../../../etc", "firefox", "leaves"},
        {firefox + "/linked", "firefox", "symbolic link"},
        {home + "/../outside", "firefox", "outside"},
        {firefox + "/gone", "firefox", "No such file or directory"},
        {home + "/snap/chromium/current/.pki/nssdb", "chromium", ""},
    };
    const std::vector<NssLocation> found = nssLocationsOfHome(*opened);
    // The sizes are asserted first, because the loop indexes both lists by the same position.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].path, expected[i].path) << i;
        EXPECT_EQ(found[i].kind, expected[i].kind) << i;
        if (expected[i].refused.empty()) {
            EXPECT_TRUE(found[i].dir.has_value()) << found[i].path << ": " << found[i].refused;
        } else {
            EXPECT_FALSE(found[i].dir.has_value()) << found[i].path;
            EXPECT_NE(found[i].refused.find(expected[i].refused), std::string::npos)
                << found[i].path << ": " << found[i].refused;
        }
    }
}

}  // namespace
}  // namespace vexa::probe
