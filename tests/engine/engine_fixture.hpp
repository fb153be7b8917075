// Shared pieces of the engine tests: a verified catalog built in memory from
// certificates made on the fly, and a store that lives in memory, records
// every call and can be told to fail or to change between two calls. The
// ledger and the lock stay real files in the store's temporary state
// directory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "crypto/x509_parse.hpp"
#include "record/shared_records.hpp"
#include "state/ledger.hpp"
#include "store/store.hpp"
#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"

namespace vexa::test {

inline const std::string testCatalogDigest(64, 'c');

struct CertDef {
    std::string id;
    std::string role = "root";
    std::string issuer{};  // empty: the certificate itself (a root)
    std::string lifecycle = "active";
    bool cleanupAllowed = false;
    std::vector<std::string> profiles = {"standard"};
};

// A verified catalog as loadCatalog would hand it over: every certificate
// parsed, ByID filled, verified now. Issuers must come before what they issue.
inline VerifiedCatalog makeCatalog(const std::vector<CertDef>& defs) {
    VerifiedCatalog catalog;
    catalog.Schema = std::string(catalogSchema);
    catalog.ID = "engine-test";
    catalog.Version = 1;
    catalog.SHA256 = testCatalogDigest;
    catalog.Authority = Authority::pin;
    catalog.CheckedAt = now();
    std::map<std::string, TestCert> made;
    int slot = 0;
    for (const CertDef& def : defs) {
        const CertSpec spec{.commonName = "Engine " + def.id, .keySlot = slot++};
        const std::string issuer = def.issuer.empty() ? def.id : def.issuer;
        TestCert cert = issuer == def.id ? makeRoot(spec) : issue(spec, made.at(issuer));
        Certificate entry;
        entry.ID = def.id;
        entry.File = def.id + ".der";
        entry.SHA256 = sha256Hex(cert.der);
        entry.Role = Word<Role>::parse(def.role);
        entry.IssuerID = issuer;
        for (const std::string& profile : def.profiles) entry.Profiles.push_back(Word<Profile>::parse(profile));
        entry.Lifecycle = Word<Lifecycle>::parse(def.lifecycle);
        entry.CleanupAllowed = def.cleanupAllowed;
        entry.DER = cert.der;
        auto parsed = x509::parseCertificate(cert.der);
        EXPECT_TRUE(parsed) << parsed.error().text();
        if (parsed) entry.Parsed = *parsed;
        // Issuers come first, so the issuer's chain is already known.
        std::vector<std::size_t> chain{catalog.Certificates.size()};
        if (issuer != def.id) {
            const auto& above = catalog.Chains[catalog.ByID.at(issuer)];
            chain.insert(chain.end(), above.begin(), above.end());
        }
        catalog.Chains.push_back(std::move(chain));
        catalog.ByID[def.id] = catalog.Certificates.size();
        catalog.Certificates.push_back(std::move(entry));
        made.emplace(def.id, std::move(cert));
    }
    catalog.ChainOrder = catalog_detail::chainOrder(catalog);
    return catalog;
}

inline std::string keyOf(const VerifiedCatalog& catalog, std::string_view id) {
    const Certificate* c = catalog.byID(id);
    return c == nullptr ? std::string() : entryKey(c->Role.value(), c->SHA256);
}

// Where the fake store keeps a certificate: like the user store's layout.
inline std::string managedPath(std::string_view stateDir, Role role, std::string_view sha256) {
    return joinPath(stateDir, role == Role::root ? "roots" : "chain", "vexa-managed-" + std::string(sha256) + ".crt");
}

inline Entry entryAt(const VerifiedCatalog& catalog, std::string_view id, std::string location) {
    const Certificate& c = *catalog.byID(id);
    return Entry{c.SHA256, c.Role.value(), std::move(location)};
}

inline Managed record(const Entry& entry, std::string_view state) {
    Managed m;
    static_cast<Entry&>(m) = entry;
    m.CatalogSHA256 = testCatalogDigest;
    m.AddedAt = Time::fromUnix(1'760'000'000, 500);
    m.State = parseTerm<EntryState>(state);
    return m;
}

inline Ledger ledgerOf(Scope scope, const std::vector<Managed>& records) {
    Ledger ledger = emptyLedger(scope);
    if (!ledger.Entries) ledger.Entries.emplace();
    for (const Managed& m : records) (*ledger.Entries)[entryKey(m)] = m;
    return ledger;
}

class FakeStore : public Store, public InventoryReporter {
public:
    explicit FakeStore(std::string stateDir, std::string scope = "user")
        : stateDir_(std::move(stateDir)), scope_(std::move(scope)) {}

    // What the store holds; tests set it and hooks change it.
    SnapshotMap content;
    std::vector<LegacyCandidate> candidates;

    // Failures to report, and changes that Add or Remove report but do not make.
    std::optional<Error> addError, removeError, refreshError;
    bool addTakesEffect = true;
    bool removeTakesEffect = true;
    // The n-th Snapshot (1-based) fails with this error.
    std::map<int, Error> snapshotErrors;
    // Runs right before the n-th Snapshot (1-based) reads `content`.
    std::map<int, std::function<void(FakeStore&)>> beforeSnapshot;

    // What the checks before a change report.
    std::optional<Error> checkAddError, checkRemoveError, checkRefreshError;

    // Every call, in order: "snapshot", "add <id>", "refresh", "remove <key>".
    std::vector<std::string> calls;
    // Every check, in order: "add <id>", "remove <key>", "refresh".
    std::vector<std::string> checks;
    int snapshots = 0;

    Result<Entry> Add(const Certificate& certificate) override {
        calls.push_back("add " + certificate.ID);
        if (addError) return fail(*addError);
        Entry entry{certificate.SHA256, certificate.Role.value(),
                    managedPath(stateDir_, certificate.Role.value(), certificate.SHA256)};
        if (addTakesEffect) content[entryKey(entry)] = entry;
        return entry;
    }

    StoreInfo Info() const override {
        return StoreInfo{"linux", Word<Scope>::parse(scope_), "fake_backend", "fake_coverage", "fake_algorithms"};
    }

    Status Refresh() override {
        calls.push_back("refresh");
        if (refreshError) return fail(*refreshError);
        return {};
    }

    Status Remove(const Entry& entry) override {
        calls.push_back("remove " + entryKey(entry));
        if (removeError) return fail(*removeError);
        if (removeTakesEffect) content.erase(entryKey(entry));
        return {};
    }

    Result<SnapshotMap> Snapshot() override {
        calls.push_back("snapshot");
        const int n = ++snapshots;
        if (auto hook = beforeSnapshot.find(n); hook != beforeSnapshot.end()) hook->second(*this);
        if (auto error = snapshotErrors.find(n); error != snapshotErrors.end()) return fail(error->second);
        return content;
    }

    Status CheckAdd(const Certificate& certificate) override {
        checks.push_back("add " + certificate.ID);
        if (checkAddError) return fail(*checkAddError);
        return {};
    }

    Status CheckRemove(const Entry& entry) override {
        checks.push_back("remove " + entryKey(entry));
        if (checkRemoveError) return fail(*checkRemoveError);
        return {};
    }

    Status CheckRefresh() override {
        checks.push_back("refresh");
        if (checkRefreshError) return fail(*checkRefreshError);
        return {};
    }

    std::string StateDir() const override { return stateDir_; }

    std::vector<LegacyCandidate> InventoryCandidates() const override { return candidates; }

private:
    std::string stateDir_;
    std::string scope_;
};

}  // namespace vexa::test
