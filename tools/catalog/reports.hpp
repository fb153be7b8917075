// The JSON documents the tool prints with --json, declared once as field
// tables like the installer's own documents and written by the same writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "record/field_table.hpp"
#include "record/shared_records.hpp"

namespace vexa::tool {

// These are the values of each report's schema field, so readers can tell the two documents and
// their versions apart.
inline constexpr std::string_view checkReportSchema = "VEXA.CertificateCatalogCheck.v1";
inline constexpr std::string_view diffReportSchema = "VEXA.CertificateCatalogDiff.v1";

// check: status values.
inline constexpr std::string_view checkAccepted = "accepted";
// check reports one of these three; a catalog with warnings still counts as accepted.
inline constexpr std::string_view checkAcceptedWithWarnings = "accepted_with_warnings";
inline constexpr std::string_view checkRefused = "refused";
// check: warning kinds.
inline constexpr std::string_view warnCatalogExpires = "catalog_expires_soon";
// One kind is for the catalog's own expiry, the other is given per certificate that ends within
// the warning window.
inline constexpr std::string_view warnCertificateExpires = "certificate_expires_soon";

// One certificate of an accepted catalog in the check report. Subject is written under the key
// subject_common_name, and the other members under their snake_case keys.
struct CheckedCertificate {
    std::string ID;
    std::string SHA256;
    Word<vexa::Role> Role;
    std::string IssuerID;
    std::vector<Word<Profile>> Profiles;
    Word<vexa::Lifecycle> Lifecycle;
    bool CleanupAllowed = false;
    std::string Subject;
    Time NotBefore;
    Time NotAfter;

    // jsonFields pairs each member with its JSON key, and the shared writer works from this tuple.
    static constexpr auto jsonFields() {
        using C = CheckedCertificate;
        return std::tuple{field("id", &C::ID),
                          field("sha256", &C::SHA256),
                          field("role", &C::Role),
                          field("issuer_id", &C::IssuerID),
                          field("profiles", &C::Profiles),
                          field("lifecycle", &C::Lifecycle),
                          field("cleanup_allowed", &C::CleanupAllowed),
                          field("subject_common_name", &C::Subject),
                          field("not_before", &C::NotBefore),
                          field("not_after", &C::NotAfter)};
    }
};

// The accepted catalog as a whole: its digest, identity, validity window and certificates.
struct CheckedCatalog {
    std::string SHA256;
    // Defaults to unknown, so a report that never sets it does not name any authority.
    vexa::Authority Authority = vexa::Authority::unknown;
    std::string ID;
    // The shape rule requires a catalog version of at least 1, so 0 is never a value taken from a
    // verified catalog.
    std::int64_t Version = 0;
    Time IssuedAt;
    Time ExpiresAt;
    std::vector<CheckedCertificate> Certificates;

    static constexpr auto jsonFields() {
        using C = CheckedCatalog;
        return std::tuple{field("sha256", &C::SHA256),
                          field("authority", &C::Authority),
                          field("catalog_id", &C::ID),
                          field("version", &C::Version),
                          field("issued_at", &C::IssuedAt),
                          field("expires_at", &C::ExpiresAt),
                          field("certificates", &C::Certificates)};
    }
};

// The selection for one profile as check reports it; Status holds one of the three words in its
// comment.
struct CheckedProfile {
    std::string Profile;
    std::string Status;  // "usable", "empty" or "refused"
    std::vector<std::string> Certificates;
    std::string Error;

    static constexpr auto jsonFields() {
        using P = CheckedProfile;
        return std::tuple{field("profile", &P::Profile), field("status", &P::Status),
                          field("certificates", &P::Certificates), field("error", &P::Error, Omit::whenEmpty)};
    }
};

// One expiry warning: what ends, when it ends, and how many days remain, as an integer.
struct CheckWarning {
    std::string Kind;
    std::string ID;  // the certificate; empty for the catalog
    Time Ends;
    std::int64_t DaysLeft = 0;

    static constexpr auto jsonFields() {
        using W = CheckWarning;
        // A catalog warning has an empty ID, so its id key is dropped rather than written as an
        // empty string.
        return std::tuple{field("kind", &W::Kind), field("id", &W::ID, Omit::whenEmpty), field("ends_at", &W::Ends),
                          field("days_left", &W::DaysLeft)};
    }
};

// The whole document check prints with --json, whether the catalog was accepted or refused.
struct CheckReport {
    std::string Schema{checkReportSchema};
    std::string ToolVersion;
    Time CheckedAt;
    std::string CatalogPath;
    // The warning window actually used; main only accepts 0 to 36500 for it.
    std::int64_t WarnDays = 0;
    // Starts as refused, so a report handed back before verification finishes never claims
    // acceptance.
    std::string Status{checkRefused};
    std::string Error;
    std::optional<CheckedCatalog> Catalog;  // null when refused
    std::vector<CheckedProfile> Profiles;
    std::vector<CheckWarning> Warnings;

    static constexpr auto jsonFields() {
        using R = CheckReport;
        return std::tuple{field("schema", &R::Schema),
                          field("tool_version", &R::ToolVersion),
                          field("checked_at", &R::CheckedAt),
                          field("catalog_path", &R::CatalogPath),
                          field("warn_days", &R::WarnDays),
                          field("status", &R::Status),
                          field("error", &R::Error, Omit::whenEmpty),
                          field("catalog", &R::Catalog),
                          field("profiles", &R::Profiles),
                          field("warnings", &R::Warnings)};
    }
};

// diff: what happens to one certificate id.
inline constexpr std::string_view effectNewlyInstalled = "newly_installed";
// Effect words for one certificate id in a diff. One id can carry several at once, for example a
// digest change together with a role change, since Effects is a list.
inline constexpr std::string_view effectAdded = "added_not_active";
inline constexpr std::string_view effectRetired = "retired";
inline constexpr std::string_view effectRemovedByCleanup = "removed_by_cleanup";
inline constexpr std::string_view effectDropped = "dropped_from_catalog";
inline constexpr std::string_view effectDigestChanged = "digest_changed";
inline constexpr std::string_view effectRoleChanged = "role_changed";
inline constexpr std::string_view effectIssuerChanged = "issuer_changed";
inline constexpr std::string_view effectProfilesChanged = "profiles_changed";
inline constexpr std::string_view effectLifecycleChanged = "lifecycle_changed";
inline constexpr std::string_view effectCleanupChanged = "cleanup_changed";

// One side of a diff: the path given, and the catalog found there, identified by its digest, id
// and version.
struct DiffSide {
    std::string Path;
    std::string SHA256;
    std::string ID;
    std::int64_t Version = 0;
    Time IssuedAt;
    Time ExpiresAt;

    static constexpr auto jsonFields() {
        using S = DiffSide;
        return std::tuple{field("path", &S::Path),          field("sha256", &S::SHA256),
                          field("catalog_id", &S::ID),      field("version", &S::Version),
                          field("issued_at", &S::IssuedAt), field("expires_at", &S::ExpiresAt)};
    }
};

// A change to one catalog-level field. Both values are kept as text, so fields of any type fit the
// same shape.
struct FieldChange {
    std::string Field;
    std::string Old;
    std::string New;

    static constexpr auto jsonFields() {
        return std::tuple{field("field", &FieldChange::Field), field("old", &FieldChange::Old),
                          field("new", &FieldChange::New)};
    }
};

// The per-certificate values compared between the two catalogs; each of its six fields has a
// matching *_changed effect word.
struct EntryState {
    std::string SHA256;
    Word<vexa::Role> Role;
    std::string IssuerID;
    std::vector<Word<Profile>> Profiles;
    Word<vexa::Lifecycle> Lifecycle;
    bool CleanupAllowed = false;

    static constexpr auto jsonFields() {
        using E = EntryState;
        return std::tuple{field("sha256", &E::SHA256),       field("role", &E::Role),
                          field("issuer_id", &E::IssuerID),  field("profiles", &E::Profiles),
                          field("lifecycle", &E::Lifecycle), field("cleanup_allowed", &E::CleanupAllowed)};
    }
};

// One certificate id that differs between OLD and NEW, with its effects and its state on each
// side.
struct CertificateChange {
    std::string ID;
    std::vector<std::string> Effects;
    std::optional<EntryState> Old;  // null when the id is new
    std::optional<EntryState> New;  // null when the id was dropped

    static constexpr auto jsonFields() {
        using C = CertificateChange;
        return std::tuple{field("id", &C::ID), field("effects", &C::Effects), field("old", &C::Old),
                          field("new", &C::New)};
    }
};

// The whole diff document: both sides, the catalog-level changes and the per-certificate changes.
struct DiffReport {
    std::string Schema{diffReportSchema};
    std::string ToolVersion;
    DiffSide Old;
    DiffSide New;
    std::vector<FieldChange> CatalogChanges;
    std::vector<CertificateChange> Certificates;
    std::int64_t Unchanged = 0;

    static constexpr auto jsonFields() {
        using D = DiffReport;
        return std::tuple{field("schema", &D::Schema),
                          field("tool_version", &D::ToolVersion),
                          field("old", &D::Old),
                          field("new", &D::New),
                          field("catalog_changes", &D::CatalogChanges),
                          field("certificates", &D::Certificates),
                          field("unchanged_certificates", &D::Unchanged)};
    }
};

}  // namespace vexa::tool
