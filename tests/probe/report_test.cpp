/*
 * Tests buildReport and printTable against hand-built inputs: a fixed four-certificate catalog, a
 * reference that holds only the active root and intermediate, and ConsumerStore readings made by
 * store(). Each test checks what comes out for every certificate in every store, which findings
 * (stale, lagging, not_following) appear and in what order, the remedies, and the table's column
 * layout. findingsOf flattens findings into "kind store certificate" strings, so a whole list,
 * with its order and count, is compared in one assertion.
 */
#include "probe/report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vexa::probe {
namespace {

// Sets only the fields these tests need; every other field of the Certificate keeps its default.
Certificate certificate(std::string id, std::string sha256, Role role, Lifecycle lifecycle) {
    Certificate c;
    c.ID = std::move(id);
    c.SHA256 = std::move(sha256);
    c.Role = role;
    c.Lifecycle = lifecycle;
    return c;
}

// The remedy is non-empty only for a store that does not follow, so its not_following finding has
// remedy text. Any state other than read gets the cause "locked", which InUseAndUnreadable reads
// back through Stores[1].Cause.
ConsumerStore store(std::string consumer, std::string path, bool follows,
                    std::map<std::string, Holding, std::less<>> holdings, StoreState state = StoreState::read) {
    ConsumerStore s;
    s.consumer = std::move(consumer);
    s.path = std::move(path);
    s.owner = "system";
    s.followsSystem = follows;
    s.remedy = follows ? "" : "make it follow";
    s.reading.state = state;
    s.reading.holdings = std::move(holdings);
    if (state != StoreState::read) s.reading.cause = "locked";
    return s;
}

// "kind store certificate" of every finding, in order.
std::vector<std::string> findingsOf(const ConsumerTrustReport& report) {
    std::vector<std::string> out;
    for (const ReportFinding& f : report.Findings) out.push_back(f.Kind + " " + f.Store + " " + f.CertificateID);
    return out;
}

class Findings : public ::testing::Test {
protected:
    // active root in the reference, retired root cleaned up, an active
    // intermediate kept as chain material, a retired intermediate.
    VerifiedCatalog catalog;
    Reference reference;

    // The short hashes "r1", "r0", "i1" and "i0" are the keys used in store holdings, not the
    // certificate ids.
    void SetUp() override {
        catalog.SHA256 = std::string(64, 'c');
        catalog.Certificates = {certificate("root", "r1", Role::root, Lifecycle::active),
                                certificate("old-root", "r0", Role::root, Lifecycle::retired),
                                certificate("issuing", "i1", Role::intermediate, Lifecycle::active),
                                certificate("old-issuing", "i0", Role::intermediate, Lifecycle::retired)};
        reference.backend = "update-ca-certificates";
        reference.anchors = "/usr/local/share/ca-certificates";
        reference.bundle = "/etc/ssl/certs/ca-certificates.crt";
        // Reference entries are keyed "role:sha256", and only the two active certificates are
        // present. That is why old-root reports "absent" as its reference.
        reference.entries["root:r1"] = Entry{};
        reference.entries["intermediate:i1"] = Entry{};
    }
    ConsumerTrustReport build(const std::vector<ConsumerStore>& stores) {
        // The profile and Time{} are fixed, so only the stores differ between tests.
        return buildReport(catalog, Profile::standard, reference, stores, Time{});
    }
};

TEST_F(Findings, AStoreThatAgreesWithTheReferenceHasNone) {
    // The store holds r1 as an anchor and i1 as held, exactly matching the reference. Certificates
    // come out in catalog order, and the intermediate's verdict is "held" while its reference
    // column reads "intermediate".
    const auto report = build({store("openssl", "defaults", true, {{"r1", Holding::anchor}, {"i1", Holding::held}})});
    EXPECT_TRUE(report.Findings.empty()) << testing::PrintToString(findingsOf(report));
    ASSERT_EQ(report.Certificates.size(), 4U);
    EXPECT_EQ(report.Certificates[0].Reference, "root");
    EXPECT_EQ(report.Certificates[0].Verdicts[0].Verdict, "trusted");
    EXPECT_EQ(report.Certificates[1].Reference, "absent");
    EXPECT_EQ(report.Certificates[1].Verdicts[0].Verdict, "absent");
    EXPECT_EQ(report.Certificates[2].Reference, "intermediate");
    EXPECT_EQ(report.Certificates[2].Verdicts[0].Verdict, "held");
}

TEST_F(Findings, EachKindInItsCase) {
    struct Case {
        std::string name;
        ConsumerStore store;
        std::vector<std::string> findings;
    };
    // Each case builds a report from one store alone. The expected list is compared whole, so a
    // not_following finding must come before stale, and its empty certificate id leaves a trailing
    // space.
    const std::vector<Case> cases{
        {"a cleaned-up root still trusted is stale",
         store("java", "/k", true, {{"r1", Holding::anchor}, {"r0", Holding::anchor}}),
         {"stale java:/k old-root"}},
        {"a root of the reference missing from a following store lags",
         store("p11-kit", "m", true, {}),
         {"lagging p11-kit:m root"}},
        {"a root only held (no trust) lags too",
         store("nss", "/db", true, {{"r1", Holding::held}}),
         {"lagging nss:/db root"}},
        {"intermediates never lag, active ones trusted as anchors are no finding",
         store("java", "/k", true, {{"r1", Holding::anchor}, {"i1", Holding::anchor}}),
         {}},
        {"a retired intermediate trusted as an anchor is stale",
         store("java", "/k", true, {{"r1", Holding::anchor}, {"i0", Holding::anchor}}),
         {"stale java:/k old-issuing"}},
        {"a retired intermediate merely held is no finding",
         store("java", "/k", true, {{"r1", Holding::anchor}, {"i0", Holding::held}}),
         {}},
        {"a store that does not follow gets one finding, not one per certificate",
         store("node", "/usr/bin/node", false, {}),
         {"not_following node:/usr/bin/node "}},
        {"a store that does not follow may still be stale",
         store("nss", "/db", false, {{"r0", Holding::anchor}}),
         {"not_following nss:/db ", "stale nss:/db old-root"}},
        {"a store in use or unreadable is a verdict, not a finding",
         store("nss", "/db", true, {}, StoreState::in_use),
         {}},
    };
    // A fresh report per case, so findings never carry over between cases.
    for (const Case& c : cases) {
        EXPECT_EQ(findingsOf(build({c.store})), c.findings) << c.name;
    }
}

// A store whose files cannot tell its program's answer (a running browser,
// a module the probe does not load): "unknown" with the reason, and neither
// a lagging nor a stale finding on a guess; an anchor the store holds itself
// stays trusted, and stale.
TEST_F(Findings, UnknownVerdictsCarryTheirReasonAndMakeNoFinding) {
    ConsumerStore running = store("chromium", "/h/.pki/nssdb", true, {{"r0", Holding::anchor}});
    // Both r1 and r0 are unknown. r0 is still held as an anchor, so it stays trusted with no
    // reason and is reported stale. The unknown r1 gets no lagging finding even though the
    // reference has it.
    running.reading.unknown = {{"r1", "Chromium is running"}, {"r0", "Chromium is running"}};
    const ConsumerTrustReport report = build({running});
    EXPECT_EQ(findingsOf(report), std::vector<std::string>{"stale chromium:/h/.pki/nssdb old-root"});
    ASSERT_EQ(report.Certificates.size(), 4U);
    EXPECT_EQ(report.Certificates[0].Verdicts[0].Verdict, "unknown");
    EXPECT_EQ(report.Certificates[0].Verdicts[0].Reason, "Chromium is running");
    EXPECT_EQ(report.Certificates[1].Verdicts[0].Verdict, "trusted");
    EXPECT_EQ(report.Certificates[1].Verdicts[0].Reason, "");
    EXPECT_EQ(report.Certificates[2].Verdicts[0].Verdict, "absent");
}

TEST_F(Findings, InUseAndUnreadableAreTheVerdictOfEveryCertificate) {
    // The store state overrides holdings. Java holds r1 as an anchor, yet every certificate's
    // verdict there is "unreadable". There is one verdict per store, in the order the stores are
    // given.
    const auto report = build({store("nss", "/a", true, {}, StoreState::in_use),
                               store("java", "/b", true, {{"r1", Holding::anchor}}, StoreState::unreadable)});
    for (const ReportCertificate& c : report.Certificates) {
        ASSERT_EQ(c.Verdicts.size(), 2U);
        EXPECT_EQ(c.Verdicts[0].Verdict, "in_use") << c.ID;
        EXPECT_EQ(c.Verdicts[1].Verdict, "unreadable") << c.ID;
    }
    EXPECT_EQ(report.Stores[0].State, "in_use");
    EXPECT_EQ(report.Stores[1].Cause, "locked");
}

TEST_F(Findings, RemediesNameTheStoreAndTheEntry) {
    ConsumerStore java =
        store("java", "/etc/ssl/certs/java/cacerts", true, {{"r1", Holding::anchor}, {"r0", Holding::anchor}});
    // names maps a hash to the store's own entry name. The keytool remedy quotes it as the alias.
    java.reading.names["r0"] = "debian:old.pem";
    // p11-kit holds nothing, so root lags there. That finding comes first even though java is
    // listed first, because root precedes old-root in the catalog.
    const auto report = build({java, store("p11-kit", "m", true, {})});
    ASSERT_EQ(report.Findings.size(), 2U);
    // Certificates in catalog order, stores in the order probed.
    EXPECT_EQ(report.Findings[0].Remedy, "run update-ca-certificates and restart the programs that use m");
    EXPECT_EQ(report.Findings[1].Remedy,
              "keytool -delete -keystore /etc/ssl/certs/java/cacerts -alias 'debian:old.pem'");

    std::ostringstream table;
    printTable(report, table);
    EXPECT_NE(table.str().find("stale: java:/etc/ssl/certs/java/cacerts: old-root (r0)"), std::string::npos)
        << table.str();
    EXPECT_NE(table.str().find("remedy: keytool -delete"), std::string::npos) << table.str();
    // The columns line up, whatever the longest role and lifecycle.
    std::istringstream lines(table.str());
    std::string line;
    // The column where the header's "reference" starts. Both rows below must put their reference
    // value in that same column.
    std::size_t header = std::string::npos;
    std::vector<std::size_t> rows;
    while (std::getline(lines, line)) {
        if (line.starts_with("certificate ")) header = line.find("reference");
        if (line.starts_with("old-issuing ")) rows.push_back(line.find("absent"));
        // Searching from position 5 skips the row's own id "root " and finds the reference value
        // "root".
        if (line.starts_with("root ")) rows.push_back(line.find("root ", 5));
    }
    ASSERT_NE(header, std::string::npos) << table.str();
    // "old-issuing" is the longest id, so equal positions show the padding follows the widest
    // entry.
    EXPECT_EQ(rows, (std::vector<std::size_t>{header, header})) << table.str();
}

}  // namespace
}  // namespace vexa::probe
