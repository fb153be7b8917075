// Records that every subsystem shares: the store entry and the receipt with
// its nested records. Their JSON form is declared once, in each jsonFields().
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/command.hpp"
#include "base/profile.hpp"
#include "base/scope.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "record/field_table.hpp"

namespace vexa {

// The two kinds of CA certificate a catalog names and a store holds.
enum class Role : std::uint8_t { unknown, root, intermediate };
// Role::unknown has no text here, so it is what a text outside this list decodes to; the array
// size must equal the number of pairs.
constexpr std::array<Term<Role>, 2> terms(Role) {
    return {{{Role::root, "root"}, {Role::intermediate, "intermediate"}}};
}

// How a catalog was authenticated: its exact digest alone, or the digest and
// a detached Ed25519 signature.
enum class Authority : std::uint8_t { unknown, pin, pinAndEd25519 };
// The JSON texts of the two catalog authorities.
constexpr std::array<Term<Authority>, 2> terms(Authority) {
    return {{{Authority::pin, "exact_sha256_pin"}, {Authority::pinAndEd25519, "exact_sha256_pin_and_ed25519"}}};
}

// How a run ended, as its receipt says.
enum class ReceiptStatus : std::uint8_t { unknown, failed, verified, planned, completed };
// Only the four ending states have texts; unknown stays the value of anything else.
constexpr std::array<Term<ReceiptStatus>, 4> terms(ReceiptStatus) {
    return {{{ReceiptStatus::failed, "failed"},
             {ReceiptStatus::verified, "verified"},
             {ReceiptStatus::planned, "planned"},
             {ReceiptStatus::completed, "completed"}}};
}

// What a plan does with one certificate.
enum class ActionKind : std::uint8_t { unknown, add, keep, remove, preserve };
constexpr std::array<Term<ActionKind>, 4> terms(ActionKind) {
    return {{{ActionKind::add, "add"},
             {ActionKind::keep, "keep"},
             {ActionKind::remove, "remove"},
             {ActionKind::preserve, "preserve"}}};
}

// What became of one action of a mutating run.
enum class ActionResult : std::uint8_t { unknown, verified, preserved, uncertainNotReplayed };
// uncertainNotReplayed is written with underscores, as the document keys are.
constexpr std::array<Term<ActionResult>, 3> terms(ActionResult) {
    return {{{ActionResult::verified, "verified"},
             {ActionResult::preserved, "preserved"},
             {ActionResult::uncertainNotReplayed, "uncertain_not_replayed"}}};
}

// One certificate as a store holds it. Equal when all three fields are equal.
struct Entry {
    std::string SHA256;
    vexa::Role Role = vexa::Role::unknown;
    std::string Location;

    // The defaulted comparison checks all three members, so entries with the same role and digest
    // but different locations are unequal.
    bool operator==(const Entry&) const = default;
};

// Role + ":" + digest: the key of snapshots, the ledger and the plan.
inline std::string entryKey(Role role, std::string_view sha256) {
    // The text of the role, a colon, then the digest as given: root and "ab12" give "root:ab12".
    // Location is not part of the key.
    std::string key{termText(role)};
    key += ':';
    key += sha256;
    return key;
}
inline std::string entryKey(const Entry& e) { return entryKey(e.Role, e.SHA256); }

// The schema text of a receipt; a default Receipt leaves Schema empty.
inline constexpr std::string_view receiptSchema = "VEXA.CertificateInstallerReceipt.v1";

// The receipt's "store" object. Every member is written, none omitted, in the order of jsonFields.
struct StoreInfo {
    std::string Platform;
    // A Word keeps a scope text outside the vocabulary as written when read.
    Word<vexa::Scope> Scope;
    std::string Backend;
    std::string TrustCoverage;
    std::string AlgorithmSupport;

    static constexpr auto jsonFields() {
        return std::tuple{field("platform", &StoreInfo::Platform), field("scope", &StoreInfo::Scope),
                          field("backend", &StoreInfo::Backend), field("trust_coverage", &StoreInfo::TrustCoverage),
                          field("algorithm_support", &StoreInfo::AlgorithmSupport)};
    }
};

// One step of a plan. Role, Action and Result are Words, so texts outside their vocabularies
// survive a read and write.
struct Action {
    std::string ID;
    std::string SHA256;
    Word<vexa::Role> Role;
    Word<ActionKind> Action;
    std::string Reason;
    std::string Location;
    Word<ActionResult> Result;

    static constexpr auto jsonFields() {
        using A = struct Action;
        // location and result are left out of the JSON while empty, so they show up only once set.
        return std::tuple{field("id", &A::ID),
                          field("sha256", &A::SHA256),
                          field("role", &A::Role),
                          field("action", &A::Action),
                          field("reason", &A::Reason),
                          field("location", &A::Location, Omit::whenEmpty),
                          field("result", &A::Result, Omit::whenEmpty)};
    }
};

// What a run saw of one catalog certificate. No member is omitted: empty strings and false values
// are written too.
struct CertificateObservation {
    std::string ID;
    std::string SHA256;
    Word<vexa::Role> Role;
    std::string PublicKeyAlgorithm;
    std::string SignatureAlgorithm;
    // Written as the quoted formatUTC text and read back through the Time decoder.
    Time NotAfter;
    bool CryptographicIssuerVerified = false;
    std::string NativeSignatureSupport;
    bool Present = false;
    bool Managed = false;
    std::string EffectiveConsumerTrust;

    static constexpr auto jsonFields() {
        using C = CertificateObservation;
        // The member Managed is keyed "installer_managed"; the other keys follow the member names.
        return std::tuple{field("id", &C::ID),
                          field("sha256", &C::SHA256),
                          field("role", &C::Role),
                          field("public_key_algorithm", &C::PublicKeyAlgorithm),
                          field("signature_algorithm", &C::SignatureAlgorithm),
                          field("not_after", &C::NotAfter),
                          field("cryptographic_issuer_verified", &C::CryptographicIssuerVerified),
                          field("native_signature_support", &C::NativeSignatureSupport),
                          field("present", &C::Present),
                          field("installer_managed", &C::Managed),
                          field("effective_consumer_trust", &C::EffectiveConsumerTrust)};
    }
};

// A certificate that looks like a CA but is not recognised, with what the plan does with it.
struct LegacyCandidate {
    std::string SHA256;
    Word<vexa::Role> Role;
    std::string Subject;
    Time NotAfter;
    Word<ActionKind> Action;
    std::string Reason;

    static constexpr auto jsonFields() {
        using L = LegacyCandidate;
        // Role and Subject appear under "observed_role" and "subject_common_name", not under their
        // member names.
        return std::tuple{field("sha256", &L::SHA256),
                          field("observed_role", &L::Role),
                          field("subject_common_name", &L::Subject),
                          field("not_after", &L::NotAfter),
                          field("action", &L::Action),
                          field("reason", &L::Reason)};
    }
};

// The one document every run ends with. A default Receipt is empty (no
// schema: "no receipt"); the stages that start one fill the starting values.
struct Receipt {
    // Empty in a default Receipt, which stands for no receipt at all.
    std::string Schema;
    std::string Version;
    Time At;
    Word<vexa::Command> Command;
    Word<vexa::Profile> Profile;
    std::string CatalogSHA256;
    Word<Authority> CatalogAuthority;
    StoreInfo Store;
    Word<ReceiptStatus> Status;
    bool DryRun = false;
    std::string FallbackReason;
    // As Lists these three may be absent: an absent one is written null, and a null in a document
    // makes it absent again.
    List<Action> Actions;
    List<CertificateObservation> Certificates;
    List<LegacyCandidate> LegacyCandidates;
    bool UnrelatedPreserved = false;
    std::string Error;

    static constexpr auto jsonFields() {
        using R = Receipt;
        // Keys are written in this order; only fallback_reason and error are left out while empty.
        // Version and At appear as "installer_version" and "observed_at".
        return std::tuple{field("schema", &R::Schema),
                          field("installer_version", &R::Version),
                          field("observed_at", &R::At),
                          field("command", &R::Command),
                          field("profile", &R::Profile),
                          field("catalog_sha256", &R::CatalogSHA256),
                          field("catalog_authority", &R::CatalogAuthority),
                          field("store", &R::Store),
                          field("status", &R::Status),
                          field("dry_run", &R::DryRun),
                          field("fallback_reason", &R::FallbackReason, Omit::whenEmpty),
                          field("actions", &R::Actions),
                          field("certificates", &R::Certificates),
                          field("unrecognized_legacy_ca_candidates", &R::LegacyCandidates),
                          field("unrelated_entries_preserved", &R::UnrelatedPreserved),
                          field("error", &R::Error, Omit::whenEmpty)};
    }
};

}  // namespace vexa
