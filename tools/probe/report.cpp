/*
 * Builds the probe's report from the stores read and prints it as a table for people. buildReport
 * first records each store, adding a not_following finding for any store that does not follow the
 * system store. It then gives each catalog certificate one verdict per store and adds stale or
 * lagging findings where a store and the system store disagree. The helpers in the anonymous
 * namespace supply the verdict words, store IDs and remedy commands. Store records and each
 * certificate's verdicts come from the same `stores` vector in the same order, so printTable's
 * column [i] for a certificate is the verdict in store [i].
 */
#include "probe/report.hpp"

#include <algorithm>
#include <iomanip>

#include "base/build_info.hpp"
#include "base/path.hpp"

namespace vexa::probe {
namespace {

// read gives "read"; the other two states reuse the verdict words, so a store's State and every
// verdict in an unread store spell the same word. The return after the switch covers a value
// outside the three enumerators.
std::string stateText(StoreState state) {
    switch (state) {
        case StoreState::read: return "read";
        case StoreState::in_use: return std::string(verdictInUse);
        case StoreState::unreadable: return std::string(verdictUnreadable);
    }
    return "unreadable";
}

// Whether the store's files cannot tell its program's answer.
bool unknownIn(const ConsumerStore& store, const std::string& sha256) {
    // An anchor outranks the store's unknown entry: a digest listed in `unknown` but held as an
    // anchor gives false, and its verdict is "trusted".
    return store.reading.holding(sha256) != Holding::anchor && store.reading.unknown.contains(sha256);
}

// Checks run in this order: an unread store gives its state word for every certificate, even ones
// it may hold; then unknown; then the holding, where a digest missing from `holdings` is absent.
std::string verdictOf(const ConsumerStore& store, const std::string& sha256) {
    if (store.reading.state != StoreState::read) return stateText(store.reading.state);
    if (unknownIn(store, sha256)) return std::string(verdictUnknown);
    switch (store.reading.holding(sha256)) {
        case Holding::anchor: return std::string(verdictTrusted);
        case Holding::held: return std::string(verdictHeld);
        case Holding::absent: break;
    }
    return std::string(verdictAbsent);
}

// For example, consumer "java" and path "/x/cacerts" give "java:/x/cacerts"; verdicts and findings
// refer to a store only by this text.
std::string storeID(const ConsumerStore& store) { return store.consumer + ":" + store.path; }

// How to take a certificate out of a store that trusts it although the
// system store does not.
std::string staleRemedy(const ConsumerStore& store, const Certificate& c, const Reference& reference) {
    // Where the store gave the certificate no name, the command carries the placeholder ALIAS or
    // NICKNAME for the reader to replace. Consumers are matched by exact name; any other consumer
    // gets the generic text at the end.
    const auto name = store.reading.names.find(c.SHA256);
    if (store.consumer == "java") {
        const std::string alias = name != store.reading.names.end() ? name->second : "ALIAS";
        return "keytool -delete -keystore " + store.path + " -alias '" + alias + "'";
    }
    if (store.consumer == "chromium") {
        const std::string nick = name != store.reading.names.end() ? name->second : "NICKNAME";
        return "certutil -D -d sql:" + store.path + " -n '" + nick +
               "' where the database holds it, and out of CACertificates in /etc/chromium/policies/managed";
    }
    if (store.consumer == "nss") {
        const std::string nick = name != store.reading.names.end() ? name->second : "NICKNAME";
        return "certutil -D -d sql:" + store.path + " -n '" + nick + "'";
    }
    // These consumers read files, so the remedy is to delete the file holding the certificate and
    // rerun the backend that rebuilds the bundle from the anchors directory.
    if (store.consumer == "openssl" || store.consumer == "p11-kit") {
        return "remove the file that carries it outside " + reference.anchors + " and run " + reference.backend;
    }
    return "remove it from " + store.path;
}

std::string laggingRemedy(const ConsumerStore& store, const Reference& reference) {
    // A Java store is rebuilt by the backend's hook, so its remedy has no restart; every other
    // consumer also gets restart advice, since running programs keep what they loaded.
    if (store.consumer == "java") return "run " + reference.backend + " (its Java hook rebuilds " + store.path + ")";
    return "run " + reference.backend + " and restart the programs that use " + store.path;
}

// Root membership is checked first, so a digest the reference lists as both root and intermediate
// reads "root".
std::string referenceOf(const Reference& reference, const Certificate& c) {
    if (reference.holdsRoot(c.SHA256)) return "root";
    if (reference.holdsIntermediate(c.SHA256)) return "intermediate";
    return "absent";
}

}  // namespace

ConsumerTrustReport buildReport(const VerifiedCatalog& catalog, Profile profile, const Reference& reference,
                                const std::vector<ConsumerStore>& stores, const Time& observedAt) {
    ConsumerTrustReport report;
    report.Version = std::string(installerVersion());
    report.CatalogSHA256 = catalog.SHA256;
    report.Profile = profile;
    report.ObservedAt = observedAt;
    // Only the reference's three texts go into the report.
    report.Reference = {.Backend = reference.backend, .Anchors = reference.anchors, .Bundle = reference.bundle};
    for (const ConsumerStore& s : stores) {
        report.Stores.push_back({.ID = storeID(s),
                                 .Consumer = s.consumer,
                                 .Path = s.path,
                                 .Owner = s.owner,
                                 .ReadBy = s.readBy,
                                 .RootModule = s.rootModule,
                                 .Environment = s.environment,
                                 .FollowsSystemStore = s.followsSystem,
                                 .State = stateText(s.reading.state),
                                 .Cause = s.reading.cause});
        // This finding concerns the whole store: CertificateID and SHA256 stay empty, so the JSON
        // omits them, and the remedy is the one the store carries.
        if (!s.followsSystem) {
            report.Findings.push_back({.Kind = std::string(findingNotFollowing),
                                       .Store = storeID(s),
                                       .Consumer = s.consumer,
                                       .CertificateID = {},
                                       .SHA256 = {},
                                       .Remedy = s.remedy});
        }
    }
    for (const Certificate& c : catalog.Certificates) {
        ReportCertificate row{.ID = c.ID,
                              .SHA256 = c.SHA256,
                              .Role = c.Role,
                              .Lifecycle = c.Lifecycle,
                              .Reference = referenceOf(reference, c),
                              .Verdicts = {}};
        // inReference asks only for roots: a certificate the system store holds as an intermediate
        // counts as outside it for the stale and lagging tests below.
        const bool root = c.Role == Role::root;
        const bool inReference = reference.holdsRoot(c.SHA256);
        for (const ConsumerStore& s : stores) {
            // unknown is only true for a read store whose `unknown` map contains the digest, so
            // the find for Reason always hits when it is taken.
            const bool unknown = s.reading.state == StoreState::read && unknownIn(s, c.SHA256);
            row.Verdicts.push_back({.Store = storeID(s),
                                    .Verdict = verdictOf(s, c.SHA256),
                                    .Reason = unknown ? s.reading.unknown.find(c.SHA256)->second : std::string()});
            // Unread stores and unknown verdicts give no finding: nothing is known of what the
            // program trusts.
            if (s.reading.state != StoreState::read || unknown) continue;
            const bool anchor = s.reading.holding(c.SHA256) == Holding::anchor;
            // Trusted where the system store does not trust it: a root, or a
            // retired intermediate taken as an anchor. An active intermediate
            // held as an anchor is chain material a store keeps its own way.
            if (anchor && !inReference && (root || c.Lifecycle == Lifecycle::retired)) {
                // For example, a retired intermediate that a store holds as an anchor while the
                // reference has no root with that digest is stale; an active intermediate held the
                // same way is not.
                report.Findings.push_back({.Kind = std::string(findingStale),
                                           .Store = storeID(s),
                                           .Consumer = s.consumer,
                                           .CertificateID = c.ID,
                                           .SHA256 = c.SHA256,
                                           .Remedy = staleRemedy(s, c, reference)});
            } else if (root && inReference && !anchor && s.followsSystem) {
                // Lagging: a root the system store trusts but this store does not hold as an
                // anchor (held or absent). Only stores that follow the system store get it; the
                // others already have a not_following finding.
                report.Findings.push_back({.Kind = std::string(findingLagging),
                                           .Store = storeID(s),
                                           .Consumer = s.consumer,
                                           .CertificateID = c.ID,
                                           .SHA256 = c.SHA256,
                                           .Remedy = laggingRemedy(s, reference)});
            }
        }
        // The row is moved in only after it has one verdict per store.
        report.Certificates.push_back(std::move(row));
    }
    return report;
}

void printTable(const ConsumerTrustReport& report, std::ostream& out) {
    out << "catalog " << report.CatalogSHA256 << " (profile " << report.Profile.text() << ")\n";
    out << "reference: " << report.Reference.Backend << ", " << report.Reference.Anchors << " -> "
        << report.Reference.Bundle << "\n\nstores:\n";
    for (std::size_t i = 0; i < report.Stores.size(); ++i) {
        const ReportStore& s = report.Stores[i];
        // Stores are numbered from 1; these numbers head the verdict columns below. The consumer
        // is padded to 8 characters, and a longer name pushes the path right.
        out << "  [" << i + 1 << "] " << std::left << std::setw(8) << s.Consumer << " " << s.Path;
        // The "system" owner is left out and only other owners are shown.
        if (s.Owner != "system") out << " (" << s.Owner << ")";
        if (!s.RootModule.empty()) out << " root module " << s.RootModule;
        if (!s.FollowsSystemStore) out << " [does not follow the system store]";
        // State is printed only beside a cause, so a store read whole prints neither.
        if (!s.Cause.empty()) out << "\n        " << s.State << ": " << s.Cause;
        for (const std::string& e : s.Environment) out << "\n        environment: " << e;
        out << "\n";
    }
    const auto roleOf = [](const ReportCertificate& c) {
        return std::string(c.Role.text()) + "/" + std::string(c.Lifecycle.text());
    };
    // Each column is as wide as its header or its longest entry, plus two spaces: with certificate
    // IDs of up to 20 characters, idColumn is 22.
    std::size_t width = std::string_view("certificate").size();
    std::size_t roleWidth = std::string_view("role/lifecycle").size();
    for (const ReportCertificate& c : report.Certificates) {
        width = std::max(width, c.ID.size());
        roleWidth = std::max(roleWidth, roleOf(c).size());
    }
    const int idColumn = static_cast<int>(width + 2);
    const int roleColumn = static_cast<int>(roleWidth + 2);
    out << "\n"
        << std::left << std::setw(idColumn) << "certificate" << std::setw(roleColumn) << "role/lifecycle"
        << std::setw(13) << "reference";
    // Verdict columns are 12 wide; the longest verdict word, "unreadable", is 10 characters, so
    // two spaces always separate columns.
    for (std::size_t i = 0; i < report.Stores.size(); ++i) out << std::setw(12) << "[" + std::to_string(i + 1) + "]";
    out << "\n";
    for (const ReportCertificate& c : report.Certificates) {
        out << std::setw(idColumn) << c.ID << std::setw(roleColumn) << roleOf(c) << std::setw(13) << c.Reference;
        for (const ReportVerdict& v : c.Verdicts) out << std::setw(12) << v.Verdict;
        out << "\n";
    }
    out << "\n";
    if (report.Findings.empty()) {
        out << "no findings\n";
        return;
    }
    out << "findings:\n";
    for (const ReportFinding& f : report.Findings) {
        out << "  " << f.Kind << ": " << f.Store;
        // Only stale and lagging findings name a certificate; not_following findings print the
        // store alone.
        if (!f.CertificateID.empty()) out << ": " << f.CertificateID << " (" << f.SHA256 << ")";
        out << "\n    remedy: " << f.Remedy << "\n";
    }
}

}  // namespace vexa::probe
