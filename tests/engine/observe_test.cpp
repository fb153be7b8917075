// Observation of every catalog certificate against a snapshot and the
// ledger, and the product-marked CA certificates the catalog does not know.
#include "engine/observe.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace vexa {
namespace {

using test::CertDef;

class ObserveTest : public ::testing::Test {
protected:
    // A standard chain, a retired chain and a root that only the pqc profile lists.
    VerifiedCatalog catalog = test::makeCatalog({
        {.id = "root"},
        {.id = "issuing", .role = "intermediate", .issuer = "root"},
        {.id = "old-root", .lifecycle = "retired", .cleanupAllowed = true},
        {.id = "pqc-root", .profiles = {"pqc"}},
    });

    Entry at(std::string_view id, std::string location = "/store/file.crt") const {
        return test::entryAt(catalog, id, std::move(location));
    }
    // Looks the observation up by catalog ID. A miss is reported through ADD_FAILURE, which lets
    // the test go on, and the list's first element is returned so callers still get a reference.
    const CertificateObservation& find(const std::vector<CertificateObservation>& list, std::string_view id) {
        for (const auto& o : list) {
            if (o.ID == id) return o;
        }
        ADD_FAILURE() << "no observation of " << id;
        return list.front();
    }
};

// An empty snapshot and an empty ledger must still give one observation per catalog certificate,
// at the same index as in catalog.Certificates. The observation copies the certificate's digest,
// role and parsed expiry. The expected algorithm strings show that the fixture certificates use
// ECDSA keys signed with SHA-256. Both trust fields are fixed "not tested" markers.
TEST_F(ObserveTest, ObservesEveryCatalogCertificateInCatalogOrderWithItsFacts) {
    const auto observations = observe(catalog, {}, test::ledgerOf(Scope::user, {}));

    // ASSERT rather than EXPECT: if the sizes differed, the index loop below would read past the
    // shorter vector.
    ASSERT_EQ(observations.size(), catalog.Certificates.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const Certificate& c = catalog.Certificates[i];
        const CertificateObservation& o = observations[i];
        EXPECT_EQ(o.ID, c.ID);
        EXPECT_EQ(o.SHA256, c.SHA256);
        EXPECT_EQ(o.Role, c.Role);
        EXPECT_EQ(o.PublicKeyAlgorithm, "ECDSA");
        EXPECT_EQ(o.SignatureAlgorithm, "ECDSA-SHA256");
        EXPECT_EQ(o.NotAfter, c.Parsed->notAfter());
        // Keeps the equality check above from passing only because both values are zero.
        EXPECT_FALSE(o.NotAfter.isZero());
        EXPECT_TRUE(o.CryptographicIssuerVerified);
        EXPECT_EQ(o.NativeSignatureSupport, "native_algorithm_support_not_tested");
        EXPECT_EQ(o.EffectiveConsumerTrust, "not_tested_by_ca_importer");
        EXPECT_FALSE(o.Present);
        EXPECT_FALSE(o.Managed);
    }
}

// Presence matches on the snapshot key, which combines role and digest, so the catalog digest
// alone is not enough.
TEST_F(ObserveTest, PresenceComesFromTheSnapshotUnderTheCatalogRoleOnly) {
    SnapshotMap snapshot;
    // The key is built from the catalog's own role and digest for "root", so this entry matches
    // the catalog root exactly.
    snapshot[test::keyOf(catalog, "root")] = at("root", "/etc/ssl/certs/ca-certificates.crt");
    // The catalog intermediate held only as a root is not present.
    const Entry asRoot{catalog.byID("issuing")->SHA256, Role::root, "/anchors/x.crt"};
    // entryKey includes the role. This key therefore differs from the catalog intermediate's key
    // even though the digest is the same.
    snapshot[entryKey(asRoot)] = asRoot;

    const auto observations = observe(catalog, snapshot, test::ledgerOf(Scope::user, {}));
    EXPECT_TRUE(find(observations, "root").Present);
    EXPECT_FALSE(find(observations, "root").Managed);  // present but never added by the installer
    EXPECT_FALSE(find(observations, "issuing").Present);
}

// Each ledger state is tried with the certificate present in the snapshot, so presence cannot
// account for the result. Only "added" yields Managed.
TEST_F(ObserveTest, ManagedOnlyWhenTheLedgerSaysExactlyAdded) {
    struct Case {
        std::string state;
        bool managed;
    };
    const Case cases[] = {{"added", true}, {"add_prepared", false}, {"remove_prepared", false}, {"removed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const Entry entry = at("old-root");
        // Each case builds its own snapshot and ledger, so one state never carries over into the
        // next case.
        SnapshotMap snapshot{{entryKey(entry), entry}};
        const auto observations =
            observe(catalog, snapshot, test::ledgerOf(Scope::user, {test::record(entry, c.state)}));
        EXPECT_TRUE(find(observations, "old-root").Present);
        EXPECT_EQ(find(observations, "old-root").Managed, c.managed);
    }
    // Presence plays no part: an "added" record of a certificate that went missing still says managed.
    const auto absent = observe(catalog, {}, test::ledgerOf(Scope::user, {test::record(at("pqc-root"), "added")}));
    EXPECT_TRUE(find(absent, "pqc-root").Managed);
    EXPECT_FALSE(find(absent, "pqc-root").Present);
}

// Builds a store candidate with a fixed expiry, action and reason. Only the digest, role and
// subject differ between candidates. Word<Role>::parse turns the role text into a Role.
LegacyCandidate candidate(std::string sha256, std::string role, std::string subject) {
    return LegacyCandidate{.SHA256 = std::move(sha256),
                           .Role = Word<Role>::parse(role),
                           .Subject = std::move(subject),
                           .NotAfter = Time::fromUnix(1'900'000'000),
                           .Action = ActionKind::preserve,
                           .Reason = "unrecognized_ca_requires_explicit_catalog_retirement_and_managed_ownership"};
}

// Six candidates reduce to two. Both catalog digests count as known: "issuing" is held under a
// different role, and pqc-root is listed only by the pqc profile. The three "legacy" candidates
// collapse to their first occurrence, and results keep first-occurrence order: legacy, then other.
TEST_F(ObserveTest, UnrecognizedListsEachUnknownDigestOnceWithItsFirstOccurrence) {
    test::TempDir dir;
    test::FakeStore store(dir.path());
    // Two 64-character hex digests that match no catalog certificate.
    const std::string legacy(64, 'a');
    const std::string other(64, 'b');
    store.candidates = {
        candidate(legacy, "root", "VEXA Legacy (bundle)"),
        // A catalog certificate under another role than the catalog's is still known.
        candidate(catalog.byID("issuing")->SHA256, "root", "Engine issuing"),
        candidate(legacy, "root", "VEXA Legacy (anchor file)"),
        candidate(other, "intermediate", "vexa other"),
        candidate(legacy, "intermediate", "VEXA Legacy (chain)"),
        candidate(catalog.byID("pqc-root")->SHA256, "root", "Engine pqc-root"),
    };

    const auto found = unrecognized(catalog, store);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].SHA256, legacy);
    // The role and subject come from the first "legacy" candidate, not from the later
    // "intermediate" duplicate.
    EXPECT_EQ(found[0].Role.text(), "root");
    EXPECT_EQ(found[0].Subject, "VEXA Legacy (bundle)");
    EXPECT_EQ(found[1].SHA256, other);
    EXPECT_EQ(found[1].Role.text(), "intermediate");
}

// A store that keeps no legacy inventory.
class PlainStore final : public Store {
public:
    // Implements only the bare Store interface, with no candidate list like FakeStore's.
    // unrecognized therefore has no inventory to read from this store.
    Result<Entry> Add(const Certificate&) override { return std::unexpected(Error::code("unused")); }
    StoreInfo Info() const override { return {}; }
    Status Refresh() override { return {}; }
    Status Remove(const Entry&) override { return {}; }
    Result<SnapshotMap> Snapshot() override { return SnapshotMap{}; }
    std::string StateDir() const override { return "/nonexistent"; }
};

// Both a store whose candidate list is empty and a store with no inventory at all must give an
// empty list, not an error.
TEST_F(ObserveTest, UnrecognizedIsEmptyWithoutCandidatesOrWithoutInventory) {
    test::TempDir dir;
    test::FakeStore store(dir.path());
    EXPECT_TRUE(unrecognized(catalog, store).empty());
    PlainStore plain;
    EXPECT_TRUE(unrecognized(catalog, plain).empty());
}

}  // namespace
}  // namespace vexa
