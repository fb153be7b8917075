/*
 * Checks selected(), which takes a verified catalog and a profile and returns pointers to the
 * certificates active in that profile together with every issuer up their chains, or an error such
 * as PROFILE_EMPTY or SELECTED_CHAIN_CA_NOT_CURRENT. The seven test certificates are built once by
 * certs() and shared by every test. Each case writes its entries to a fresh subdirectory through
 * the fixture's verified(), which loads the catalog at the fixture's now and throws if loading
 * refuses it. check() then compares the selected ids or the error text. The last test looks at the
 * issuer, depth, chain and ChainOrder that verification works out for each certificate.
 */
#include "catalog/selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"

namespace vexa {
namespace {

using test::CatalogDoc;
using test::CatalogEntry;
using test::TestCert;

using Strings = std::vector<std::string>;

// The certificates the cases combine: R issued A, A issued B; R issued I1
// and I2; R2 issued J.
struct Certs {
    TestCert r, a, b, i1, i2, r2, j;
};

// Built on the first call and kept for the rest of the process, so every test shares the same keys
// and certificates; each issue call signs under the certificate given as its second argument.
const Certs& certs() {
    static const Certs c = [] {
        Certs out;
        out.r = test::makeRoot({.commonName = "Sel R"});
        out.a = test::issue({.commonName = "Sel A", .keySlot = 1}, out.r);
        out.b = test::issue({.commonName = "Sel B", .keySlot = 2}, out.a);
        out.i1 = test::issue({.commonName = "Sel I1", .keySlot = 3}, out.r);
        out.i2 = test::issue({.commonName = "Sel I2", .keySlot = 4}, out.r);
        out.r2 = test::makeRoot({.commonName = "Sel R2", .keySlot = 5});
        out.j = test::issue({.commonName = "Sel J", .keySlot = 6}, out.r2);
        return out;
    }();
    return c;
}

// A null issuer makes a root with an empty issuerId; any other value makes an intermediate naming
// that id as its issuer. Lifecycle defaults to active and profiles to standard.
CatalogEntry entry(const char* id, const TestCert& cert, const char* issuer = nullptr, const char* lifecycle = "active",
                   Strings profiles = {"standard"}) {
    return CatalogEntry{.id = id,
                        .der = cert.der,
                        .role = issuer == nullptr ? "root" : "intermediate",
                        .issuerId = issuer == nullptr ? "" : issuer,
                        .profiles = std::move(profiles),
                        .lifecycle = lifecycle};
}

class SelectionTest : public ::testing::Test {
protected:
    // Each call writes into a new subdirectory c1, c2 and so on, so the catalogs of earlier cases
    // are never overwritten. A refused catalog throws instead of returning, which gtest reports as
    // a failure of the whole test.
    VerifiedCatalog verified(std::vector<CatalogEntry> entries) {
        const std::string path = dir_.file("c" + std::to_string(++count_));
        std::filesystem::create_directory(path);
        const auto written = test::writeCatalog(path, CatalogDoc{.certificates = std::move(entries)});
        // Loaded at the fixture's now, the instant the validity cases are measured against.
        auto catalog = catalog_detail::loadCatalog(written.path, written.sha256, "", "", now, "");
        if (!catalog) throw std::runtime_error("catalog refused: " + catalog.error().text());
        return std::move(*catalog);
    }

    // Fixed once per test in whole seconds, so roots built from it with offsets of -1, 0 and +1
    // seconds land exactly on either side of the instant verification uses.
    const Time now = Time::fromUnix(vexa::now().unixSeconds);

private:
    test::TempDir dir_;
    int count_ = 0;
};

Strings ids(const std::vector<const Certificate*>& list) {
    Strings out;
    for (const Certificate* c : list) out.push_back(c->ID);
    return out;
}

struct Case {
    const char* label;
    std::vector<CatalogEntry> entries;
    std::string profile;
    // A Strings value means selection must succeed with exactly these ids in this order; a
    // std::string is the error text it must fail with.
    std::variant<Strings, std::string> expected;  // the ids in order, or an error code
};

void check(const VerifiedCatalog& catalog, const Case& c) {
    auto list = selected(catalog, parseTerm<Profile>(c.profile));
    if (const auto* code = std::get_if<std::string>(&c.expected)) {
        // The streamed ids are built only when the assertion fails, that is when list holds a
        // value, so dereferencing it there is valid.
        ASSERT_FALSE(list) << testing::PrintToString(ids(*list));
        EXPECT_EQ(list.error().text(), *code);
        return;
    }
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(ids(*list), std::get<Strings>(c.expected));
    // Each entry points into the catalog's own list.
    for (const Certificate* p : *list) EXPECT_EQ(p, catalog.byID(p->ID));
}

TEST_F(SelectionTest, OrderAndChoice) {
    const Certs& k = certs();
    // The listing order never decides the result order: for b, a, r the first pass places only r,
    // the second a and the third b, giving r, a, b; for j, r, r2 the first pass places r and r2,
    // and j waits for the second. An unknown profile text is PROFILE_INVALID, and a valid one that
    // seeds nothing is PROFILE_EMPTY.
    const std::vector<Case> cases = {
        {"issuers_listed_first",
         {entry("r", k.r), entry("a", k.a, "r"), entry("b", k.b, "a")},
         "standard",
         Strings{"r", "a", "b"}},
        {"b_a_r", {entry("b", k.b, "a"), entry("a", k.a, "r"), entry("r", k.r)}, "standard", Strings{"r", "a", "b"}},
        {"r_b_a", {entry("r", k.r), entry("b", k.b, "a"), entry("a", k.a, "r")}, "standard", Strings{"r", "a", "b"}},
        {"late_root_after_other_chain",
         {entry("r", k.r), entry("i1", k.i1, "r"), entry("r2", k.r2)},
         "standard",
         Strings{"r", "i1", "r2"}},
        {"late_root_moves_first",
         {entry("j", k.j, "r2"), entry("r", k.r), entry("r2", k.r2)},
         "standard",
         Strings{"r", "r2", "j"}},
        {"two_intermediates_one_root",
         {entry("r", k.r), entry("i2", k.i2, "r"), entry("i1", k.i1, "r")},
         "standard",
         Strings{"r", "i2", "i1"}},
        // i2 comes before its root, so only the second pass appends it.
        {"intermediate_before_root_waits_a_pass",
         {entry("i2", k.i2, "r"), entry("r", k.r), entry("i1", k.i1, "r")},
         "standard",
         Strings{"r", "i1", "i2"}},
        // Issuers are chosen whatever their own lifecycle and profiles.
        {"retained_root_of_other_profile",
         {entry("r", k.r, nullptr, "retained_legacy", {"standard"}), entry("a", k.a, "r", "active", {"pqc"})},
         "pqc",
         Strings{"r", "a"}},
        // Retained, retired and active-without-the-profile certificates seed nothing.
        {"only_active_seeds",
         {entry("r", k.r, nullptr, "active", {"pqc"}), entry("a", k.a, "r", "retained_legacy"),
          entry("i1", k.i1, "r", "retired"), entry("i2", k.i2, "r", "active", {"standard", "pqc"})},
         "standard",
         Strings{"r", "i2"}},
        {"profile_chooses_seeds",
         {entry("r", k.r, nullptr, "active", {"pqc"}), entry("i1", k.i1, "r", "active", {"standard"}),
          entry("i2", k.i2, "r", "active", {"pqc"})},
         "pqc",
         Strings{"r", "i2"}},
        {"pqc_only_retained",
         {entry("r", k.r, nullptr, "retained_legacy", {"pqc"}), entry("r2", k.r2)},
         "pqc",
         std::string("PROFILE_EMPTY")},
        {"nothing_active", {entry("r", k.r, nullptr, "retired")}, "standard", std::string("PROFILE_EMPTY")},
        {"profile_upper_case", {entry("r", k.r)}, "PQC", std::string("PROFILE_INVALID")},
        {"profile_capitalised", {entry("r", k.r)}, "Standard", std::string("PROFILE_INVALID")},
        {"profile_empty_text", {entry("r", k.r)}, "", std::string("PROFILE_INVALID")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own freshly loaded catalog, so no case sees another case's entries.
        const VerifiedCatalog catalog = verified(c.entries);
        check(catalog, c);
        // Same answer on every call.
        auto again = selected(catalog, parseTerm<Profile>(c.profile));
        auto first = selected(catalog, parseTerm<Profile>(c.profile));
        ASSERT_EQ(again.has_value(), first.has_value());
        if (first) {
            EXPECT_EQ(*again, *first);
        }
    }
}

// Validity is judged at the catalog's instant of verification, for every
// certificate on a chosen chain and only for those.
TEST_F(SelectionTest, ChainValidityAtCheckedAt) {
    const Certs& k = certs();
    // Only the validity bounds differ from k.r's parameters, so k.a, issued by k.r, still chains
    // to each of these roots.
    const auto rootValid = [&](std::optional<Time> from, std::optional<Time> to) {
        return test::makeRoot({.commonName = "Sel R", .notBefore = from, .notAfter = to});
    };
    const TestCert expired = rootValid(now.addSeconds(-7200), now.addSeconds(-1));
    // A notAfter equal to the instant counts as not current, so this root is refused just like the
    // expired one.
    const TestCert endsNow = rootValid(now.addSeconds(-7200), now);
    // A notBefore equal to the instant counts as current, so the chain through this root is
    // selected.
    const TestCert startsNow = rootValid(now, now.addSeconds(7200));
    const TestCert notYet = rootValid(now.addSeconds(1), now.addSeconds(7200));
    // A long-expired root of another name, which no selected chain includes.
    const TestCert oldOther =
        test::makeRoot({.commonName = "Old", .notBefore = now.addSeconds(-7200), .notAfter = now.addSeconds(-3600)});

    // Every catalog here loads, so expiry does not stop verification; it matters only once
    // selection puts a certificate on a chain, and then selection fails as a whole. The expired
    // retained root next to r2 is chosen by nothing, so its dates go unchecked.
    const std::vector<Case> cases = {
        {"retained_root_expired",
         {entry("r", expired, nullptr, "retained_legacy"), entry("a", k.a, "r")},
         "standard",
         std::string("SELECTED_CHAIN_CA_NOT_CURRENT")},
        {"retained_root_ends_now",
         {entry("r", endsNow, nullptr, "retained_legacy"), entry("a", k.a, "r")},
         "standard",
         std::string("SELECTED_CHAIN_CA_NOT_CURRENT")},
        {"retained_root_not_yet_valid",
         {entry("r", notYet, nullptr, "retained_legacy"), entry("a", k.a, "r")},
         "standard",
         std::string("SELECTED_CHAIN_CA_NOT_CURRENT")},
        {"retained_root_starts_now",
         {entry("r", startsNow, nullptr, "retained_legacy"), entry("a", k.a, "r")},
         "standard",
         Strings{"r", "a"}},
        {"expired_certificates_off_chain",
         {entry("old-retained", oldOther, nullptr, "retained_legacy"), entry("r", k.r), entry("a", k.a, "r"),
          entry("old-retired",
                test::makeRoot(
                    {.commonName = "Old 2", .notBefore = now.addSeconds(-7200), .notAfter = now.addSeconds(-3600)}),
                nullptr, "retired")},
         "standard",
         Strings{"r", "a"}},
        {"expired_retained_seed_of_nothing",
         {entry("r", expired, nullptr, "retained_legacy"), entry("r2", k.r2)},
         "standard",
         Strings{"r2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        check(verified(c.entries), c);
    }
}

// Verification works out each certificate's chain once: its issuer, its
// depth, and one order of the whole catalog with every issuer first.
TEST_F(SelectionTest, VerifiedCatalogHoldsEachChainOnce) {
    const Certs& k = certs();
    // b (under a, under r) first, r's second intermediate last, r2 alone.
    const VerifiedCatalog catalog = verified({entry("b", k.b, "a"), entry("a", k.a, "r"), entry("r", k.r),
                                              entry("i1", k.i1, "r"), entry("r2", k.r2), entry("j", k.j, "r2")});
    // A root is its own issuer at depth 0, and a chain runs from the certificate up to its root.
    struct Expected {
        const char* id;
        const char* issuer;
        std::size_t depth;
        Strings chain;
    };
    const Expected expected[] = {
        {"b", "a", 2, {"b", "a", "r"}}, {"a", "r", 1, {"a", "r"}}, {"r", "r", 0, {"r"}},
        {"i1", "r", 1, {"i1", "r"}},    {"r2", "r2", 0, {"r2"}},   {"j", "r2", 1, {"j", "r2"}},
    };
    // Verification keeps one chain for each certificate, whether or not it is ever selected.
    ASSERT_EQ(catalog.Chains.size(), catalog.Certificates.size());
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        const Certificate& c = *catalog.byID(e.id);
        EXPECT_EQ(catalog.issuerOf(c).ID, e.issuer);
        EXPECT_EQ(catalog.depthOf(c), e.depth);
        Strings chain;
        // chainOf yields indices into Certificates, not ids.
        for (std::size_t index : catalog.chainOf(c)) chain.push_back(catalog.Certificates[index].ID);
        EXPECT_EQ(chain, e.chain);
    }
    // Pass one: the roots and whatever follows its issuer in the catalog;
    // then a for the pass after r, and b the pass after a.
    Strings order;
    // From the listing b, a, r, i1, r2, j the first pass places r, i1, r2 and j in listing order,
    // since each one's issuer is already placed by then; in the second pass b is skipped again
    // because a comes after it in the listing, so a and b take one pass each.
    for (std::size_t index : catalog.ChainOrder) order.push_back(catalog.Certificates[index].ID);
    EXPECT_EQ(order, (Strings{"r", "i1", "r2", "j", "a", "b"}));
    // Selection takes its order from there.
    auto all = selected(catalog, Profile::standard);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(ids(*all), (Strings{"r", "i1", "r2", "j", "a", "b"}));
}

}  // namespace
}  // namespace vexa
