// The probe's report: one document for programs (--json, written by the
// installer's JSON writer from these field tables) and a short table for
// people, both from the same records.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "probe/probe.hpp"
#include "record/field_table.hpp"

namespace vexa::probe {

// Written into every report's `schema` field by ConsumerTrustReport's default.
inline constexpr std::string_view reportSchema = "VEXA.ConsumerTrustReport.v1";

// Verdicts of one certificate in one store.
inline constexpr std::string_view verdictTrusted = "trusted";
// The store holds the certificate only as chain material, not as a trust anchor.
inline constexpr std::string_view verdictHeld = "held";
inline constexpr std::string_view verdictAbsent = "absent";
// This word and the next are also the store state words, used for every certificate of a store
// that was not read.
inline constexpr std::string_view verdictInUse = "in_use";
inline constexpr std::string_view verdictUnreadable = "unreadable";
// The store's files cannot tell its program's answer; the verdict's Reason says why.
inline constexpr std::string_view verdictUnknown = "unknown";

// Finding kinds.
inline constexpr std::string_view findingStale = "stale";
// A root the system store trusts that a store following it does not hold as an anchor.
inline constexpr std::string_view findingLagging = "lagging";
// A store that does not follow the system store; it names no certificate.
inline constexpr std::string_view findingNotFollowing = "not_following";

// The system store the stores are compared against: the backend that rebuilds it, its anchors
// directory and the bundle built from them.
struct ReportReference {
    std::string Backend;
    std::string Anchors;
    std::string Bundle;

    static constexpr auto jsonFields() {
        using R = ReportReference;
        return std::tuple{field("backend", &R::Backend), field("anchors", &R::Anchors), field("bundle", &R::Bundle)};
    }
};

struct ReportStore {
    std::string ID;  // "<consumer>:<path>", how verdicts and findings name the store
    std::string Consumer;
    std::string Path;
    std::string Owner;
    std::string ReadBy;
    std::string RootModule;
    std::vector<std::string> Environment;
    // Copied from the store's followsSystem; when false the store draws no lagging findings.
    bool FollowsSystemStore = true;
    std::string State;  // "read", "in_use", "unreadable"
    // Empty for a store read whole, and then omitted from the JSON.
    std::string Cause;

    static constexpr auto jsonFields() {
        using R = ReportStore;
        return std::tuple{field("id", &R::ID),
                          field("consumer", &R::Consumer),
                          field("path", &R::Path),
                          field("owner", &R::Owner),
                          field("read_by", &R::ReadBy),
                          field("root_module", &R::RootModule, Omit::whenEmpty),
                          field("environment", &R::Environment),
                          field("follows_system_store", &R::FollowsSystemStore),
                          field("state", &R::State),
                          field("cause", &R::Cause, Omit::whenEmpty)};
    }
};

// One entry per store for each certificate, in the order of the report's Stores.
struct ReportVerdict {
    std::string Store;
    std::string Verdict;
    std::string Reason;  // why the verdict is unknown

    static constexpr auto jsonFields() {
        return std::tuple{field("store", &ReportVerdict::Store), field("verdict", &ReportVerdict::Verdict),
                          field("reason", &ReportVerdict::Reason, Omit::whenEmpty)};
    }
};

struct ReportCertificate {
    std::string ID;
    std::string SHA256;
    Word<vexa::Role> Role;
    Word<vexa::Lifecycle> Lifecycle;
    std::string Reference;  // "root", "intermediate" or "absent": how the system store holds it
    std::vector<ReportVerdict> Verdicts;

    static constexpr auto jsonFields() {
        using R = ReportCertificate;
        return std::tuple{field("id", &R::ID),
                          field("sha256", &R::SHA256),
                          field("role", &R::Role),
                          field("lifecycle", &R::Lifecycle),
                          field("reference", &R::Reference),
                          field("verdicts", &R::Verdicts)};
    }
};

struct ReportFinding {
    std::string Kind;
    std::string Store;
    std::string Consumer;
    // Empty for not_following findings, so this key and sha256 are omitted from them.
    std::string CertificateID;
    std::string SHA256;
    // A command or instruction built by buildReport's remedy helpers, or the store's own remedy
    // for not_following.
    std::string Remedy;

    static constexpr auto jsonFields() {
        using R = ReportFinding;
        return std::tuple{field("kind", &R::Kind),
                          field("store", &R::Store),
                          field("consumer", &R::Consumer),
                          field("certificate_id", &R::CertificateID, Omit::whenEmpty),
                          field("sha256", &R::SHA256, Omit::whenEmpty),
                          field("remedy", &R::Remedy)};
    }
};

struct ConsumerTrustReport {
    std::string Schema{reportSchema};
    // The installer's version, taken from the build by buildReport.
    std::string Version;
    std::string CatalogSHA256;
    Word<vexa::Profile> Profile;
    // Set by the caller; runProbe passes the current time in UTC.
    Time ObservedAt;
    ReportReference Reference;
    std::vector<ReportStore> Stores;
    std::vector<ReportCertificate> Certificates;
    // Empty when every store agrees with the reference; runProbe then exits with its no-finding
    // status.
    std::vector<ReportFinding> Findings;

    static constexpr auto jsonFields() {
        using R = ConsumerTrustReport;
        return std::tuple{field("schema", &R::Schema),
                          field("version", &R::Version),
                          field("catalog_sha256", &R::CatalogSHA256),
                          field("profile", &R::Profile),
                          field("observed_at", &R::ObservedAt),
                          field("reference", &R::Reference),
                          field("stores", &R::Stores),
                          field("certificates", &R::Certificates),
                          field("findings", &R::Findings)};
    }
};

// The verdicts and findings of the stores probed, against the reference.
ConsumerTrustReport buildReport(const VerifiedCatalog& catalog, Profile profile, const Reference& reference,
                                const std::vector<ConsumerStore>& stores, const Time& observedAt);

// The table for people: certificate by store, then the findings with remedies.
void printTable(const ConsumerTrustReport& report, std::ostream& out);

}  // namespace vexa::probe
