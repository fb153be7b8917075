// The metrics files: the text format's quoting and times, the proof of the
// directory they are written into, and the check's metrics from a receipt
// and its catalog (outcome, the catalog's series, drift).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/installer_fixture.hpp"
#include "probe/check_metrics.hpp"
#include "probe/textfile.hpp"
#include "state/custody.hpp"
#include "support/catalog_writer.hpp"
#include "support/files.hpp"

namespace vexa::probe {
namespace {

namespace sfs = std::filesystem;

// Label values are escaped the way the text format reads them: backslash, double quote and line
// feed become \\, \" and \n, so the raw a\b"c, a line feed and d come out as a\\b\"c\nd, and a
// plain id passes through unchanged. Times print as whole seconds, with a fraction only when
// nanoseconds are nonzero and its trailing zeros dropped: 250000000 ns gives .25, while 1 ns keeps
// all nine digits.
TEST(Textfile, LabelValuesAndTimesAreWrittenAsTheFormatReadsThem) {
    EXPECT_EQ(escapeLabelValue(R"(a\b"c)"
                               "\nd"),
              R"(a\\b\"c\nd)");
    EXPECT_EQ(escapeLabelValue("plain-id_1"), "plain-id_1");
    EXPECT_EQ(epochSeconds(Time::fromUnix(1767225600)), "1767225600");
    EXPECT_EQ(epochSeconds(Time::fromUnix(1767225600, 250000000)), "1767225600.25");
    EXPECT_EQ(epochSeconds(Time::fromUnix(1767225600, 1)), "1767225600.000000001");

    // gauge() writes the HELP and TYPE lines for a name, and sample() appends one line with the
    // labels in the order given, each escaped, so "a\"b" appears as a\"b inside the braces. A Time
    // value goes through the same seconds rendering: 5 s plus 500000000 ns prints as 5.5.
    // x_seconds had no gauge() call and gets no HELP or TYPE lines.
    Textfile file;
    file.gauge("x_info", "An info.");
    file.sample("x_info", {{"id", "a\"b"}, {"version", "7"}}, 1);
    file.sample("x_seconds", {}, Time::fromUnix(5, 500000000));
    EXPECT_EQ(file.text(),
              "# HELP x_info An info.\n# TYPE x_info gauge\nx_info{id=\"a\\\"b\",version=\"7\"} 1\n"
              "x_seconds 5.5\n");
}

// Which directories metricsDirectory accepts, and how a refusal reads.
TEST(MetricsDirectory, OnlyADirectoryNobodyElseCanWriteIsAccepted) {
    // The parent is set to 0755 so its own mode cannot be the reason a case below it is refused;
    // each case then changes one thing.
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string good = tmp / "good";
    sfs::create_directory(good);
    ::chmod(good.c_str(), 0755);
    // open is group-writable (0775). inner, beneath it, is 0755 itself and is still refused, so
    // the check looks at the ancestors as well as the last component.
    const std::string open = tmp / "open";
    sfs::create_directory(open);
    ::chmod(open.c_str(), 0775);
    const std::string underOpen = open + "/inner";
    sfs::create_directory(underOpen);
    ::chmod(underOpen.c_str(), 0755);
    // The link points at the accepted directory, yet it is refused both as written and with a
    // trailing slash, which would make an ordinary path lookup follow it.
    sfs::create_directory_symlink(good, tmp / "link");
    const std::string file = tmp / "file";
    test::writeText(file, "x");

    struct Case {
        std::string path;
        std::string expected;  // "ok" or the error's text
    };
    // Every refusal is this code followed by the path as given. Only the missing path adds the
    // failing lstat and its error text.
    const std::string invalid = "METRICS_DIRECTORY_INVALID: ";
    const std::vector<Case> cases = {
        {good, "ok"},
        {open, invalid + open},
        {underOpen, invalid + underOpen},
        {tmp / "link", invalid + tmp / "link"},
        {tmp / "link/", invalid + tmp / "link/"},
        {file, invalid + file},
        {tmp / "missing", invalid + tmp / "missing" + ": lstat " + tmp / "missing" + ": No such file or directory"},
        {"relative/dir", invalid + "relative/dir"},
    };
    // The cases share one assertion, so the trace puts the failing path into the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto dir = metricsDirectory(c.path);
        EXPECT_EQ(dir ? std::string("ok") : dir.error().text(), c.expected);
    }
}

// The exporter's own account may own the directories above (Debian's
// /var/lib/prometheus); the directory itself must be root's.
TEST(MetricsDirectory, AnAncestorOfAnotherAccountIsAcceptedTheDirectoryIsNot) {
    // Giving a directory to another account needs root, so an unprivileged run skips instead of
    // failing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another account";
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string theirs = tmp / "theirs";
    sfs::create_directories(theirs + "/ours");
    ::chmod(theirs.c_str(), 0755);
    ::chmod((theirs + "/ours").c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Both directories are 0755, so ownership is the only difference between the accepted path and
    // the refused one.
    EXPECT_TRUE(metricsDirectory(theirs + "/ours"));
    auto refused = metricsDirectory(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "METRICS_DIRECTORY_INVALID: " + theirs);
}

TEST(WriteTextfile, ReplacesTheFileWholeReadableByAllAndWritesNothingIntoAnOpenDirectory) {
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string dir = tmp / "textfile";
    sfs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(writeTextfile(dir, "a.prom", "x 1\n"));
    // The second write replaces the first, so the file holds only the later content.
    ASSERT_TRUE(writeTextfile(dir, "a.prom", "x 2\n"));
    EXPECT_EQ(test::readText(dir + "/a.prom"), "x 2\n");
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits before
    // the comparison with 0644.
    EXPECT_EQ(test::modeOf(dir + "/a.prom") & 07777, 0644U);
    // The listing must hold only a.prom: replacing the file leaves no other file behind in the
    // directory.
    EXPECT_EQ(std::vector<std::string>{"a.prom"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename());
        return names;
    }());

    ::chmod(dir.c_str(), 0777);
    // Once the directory is 0777, anyone can write to it. The write is refused, and the file keeps
    // the content of the last accepted write.
    EXPECT_FALSE(writeTextfile(dir, "a.prom", "x 3\n"));
    EXPECT_EQ(test::readText(dir + "/a.prom"), "x 2\n");
}

// SetUp loads the retiring catalog pinned by its digest and fills a verified receipt that names
// that catalog. Tests then change Status or add observations through observe().
class CheckMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        const auto written = test::writeCatalog(tmp.path(), chain.retiring());
        auto loaded = loadCatalog(written.path, written.sha256, "", "", now());
        ASSERT_TRUE(loaded) << loaded.error().text();
        catalog = std::move(*loaded);
        receipt.Schema = receiptSchema;
        receipt.At = Time::fromUnix(1767225600, 500000000);
        receipt.Command = Command::verify;
        receipt.Profile = Profile::standard;
        receipt.CatalogSHA256 = catalog.SHA256;
        receipt.Status = ReceiptStatus::verified;
    }
    // The digest and role are copied from the catalog entry, so an observation always matches the
    // catalog. The optional list is created on the first call only, so a receipt that never calls
    // this has no list at all.
    void observe(const std::string& id, bool present, bool managed) {
        const Certificate* c = catalog.byID(id);
        ASSERT_NE(c, nullptr);
        if (!receipt.Certificates) receipt.Certificates.emplace();
        CertificateObservation seen;
        seen.ID = c->ID;
        seen.SHA256 = c->SHA256;
        seen.Role = c->Role;
        seen.Present = present;
        seen.Managed = managed;
        receipt.Certificates->push_back(seen);
    }
    // The value of one series line, "" when it is not there.
    static std::string valueOf(const std::string& text, const std::string& series) {
        // Searching for a line feed, then the series, then a space matches only the whole name, so
        // "x" does not hit "x_info". A series on the very first line of the text is never found.
        const std::size_t at = text.find("\n" + series + " ");
        if (at == std::string::npos) return "";
        // Adding 2 skips the line feed and the space. For "\nx 1\n" and series "x": at is 0, start
        // is 3, and the value is "1".
        const std::size_t start = at + series.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    }

    test::TempDir tmp;
    test::ChainCatalogs chain;
    VerifiedCatalog catalog;
    Receipt receipt;
};

// The retiring catalog: test-root and test-issuing retired with cleanup
// allowed, test-root-2 active. Drift is what install or cleanup would change.
TEST_F(CheckMetrics, DriftIsANeededCertificateAbsentOrARetiredOneTheInstallerAddedStillThere) {
    // Each case holds one observation and the drifted value expected for it.
    struct Case {
        std::string id;
        bool present;
        bool managed;
        std::string drifted;
    };
    const std::vector<Case> cases = {
        {"test-root-2", false, false, "1"},  // needed, absent
        {"test-root-2", true, false, "0"},   // needed, present (whoever added it)
        {"test-root", true, true, "1"},      // retired, cleanup allowed, the installer's: cleanup would remove it
        {"test-root", true, false, "0"},     // retired, but not the installer's: never removed
        {"test-issuing", false, false, "0"}, // retired and gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + (c.present ? " present" : " absent") + (c.managed ? " managed" : ""));
        // The list is cleared before each case, so the receipt holds only that one observation.
        receipt.Certificates.reset();
        observe(c.id, c.present, c.managed);
        const Certificate& cert = *catalog.byID(c.id);
        // The labels are built in the order id, role, lifecycle, because the lookup matches the
        // series line's text exactly.
        const std::string labels = "{id=\"" + c.id + "\",role=\"" + std::string(cert.Role.text()) + "\",lifecycle=\"" +
                                   std::string(cert.Lifecycle.text()) + "\"}";
        const std::string text = checkMetricsText(receipt, &catalog, now());
        EXPECT_EQ(valueOf(text, "vexa_trust_certificate_drifted" + labels), c.drifted) << text;
        EXPECT_EQ(valueOf(text, "vexa_trust_certificate_present" + labels), c.present ? "1" : "0");
        // The expiry series is the parsed certificate's notAfter, rendered by epochSeconds.
        EXPECT_EQ(valueOf(text, "vexa_trust_certificate_not_after_seconds" + labels),
                  epochSeconds(cert.Parsed->notAfter()));
    }
}

TEST_F(CheckMetrics, TheOutcomeAndTimeComeFromTheReceiptOrTellAFailedCheck) {
    // later is 3600 seconds after receipt.At, so the test can tell which of the two times a series
    // came from.
    const Time later = Time::fromUnix(1767229200);
    std::string text = checkMetricsText(receipt, &catalog, later);
    EXPECT_EQ(valueOf(text, "vexa_trust_check_success"), "1");
    // The check's time comes from receipt.At, including its half second, and not from the time the
    // metrics were written.
    EXPECT_EQ(valueOf(text, "vexa_trust_check_timestamp_seconds"), "1767225600.5");
    EXPECT_EQ(valueOf(text, "vexa_trust_catalog_info{id=\"" + catalog.ID + "\",version=\"2\",sha256=\"" +
                                catalog.SHA256 + "\"}"),
              "1");

    // Only Status changes, so success follows the receipt's status alone.
    receipt.Status = ReceiptStatus::failed;
    text = checkMetricsText(receipt, &catalog, later);
    EXPECT_EQ(valueOf(text, "vexa_trust_check_success"), "0");

    // No receipt: a failed check at the time the metrics were written, and nothing about the catalog.
    text = checkMetricsText(std::nullopt, &catalog, later);
    EXPECT_EQ(valueOf(text, "vexa_trust_check_success"), "0");
    // With no receipt, the time is later, which has no fraction and prints as whole seconds.
    EXPECT_EQ(valueOf(text, "vexa_trust_check_timestamp_seconds"), "1767229200");
    EXPECT_EQ(text.find("vexa_trust_catalog_info"), std::string::npos);
    // A receipt without observations (the check stopped early) gives no store series.
    text = checkMetricsText(receipt, &catalog, later);
    // This test never called observe(), so Certificates is empty. No present series is written,
    // yet the expiry series, which comes from the catalog, still is.
    EXPECT_EQ(text.find("vexa_trust_certificate_present"), std::string::npos);
    EXPECT_NE(text.find("vexa_trust_certificate_not_after_seconds"), std::string::npos);
}

}  // namespace
}  // namespace vexa::probe
