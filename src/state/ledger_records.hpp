// The managed-state ledger document: the installer's own record of what it
// has prepared, added or removed in a store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/time.hpp"
#include "record/field_table.hpp"
#include "record/shared_records.hpp"

namespace vexa {

inline constexpr std::string_view ledgerSchema = "VEXA.CertificateInstallerManagedState.v1";

// Where a ledger entry stands: a change prepared and not yet confirmed, or
// confirmed. A text outside these decodes as unknown and readLedger refuses it.
enum class EntryState : std::uint8_t { unknown, addPrepared, added, removePrepared, removed };
constexpr std::array<Term<EntryState>, 4> terms(EntryState) {
    return {{{EntryState::addPrepared, "add_prepared"},
             {EntryState::added, "added"},
             {EntryState::removePrepared, "remove_prepared"},
             {EntryState::removed, "removed"}}};
}

// One ledger entry: the store entry's three fields stand flat beside the rest.
struct Managed : Entry {
    std::string CatalogSHA256;
    Time AddedAt;
    EntryState State = EntryState::unknown;

    bool operator==(const Managed&) const = default;

    static constexpr auto jsonFields() {
        using M = Managed;
        return std::tuple{field("sha256", &M::SHA256),     field("role", &M::Role),
                          field("location", &M::Location), field("catalog_sha256", &M::CatalogSHA256),
                          field("added_at", &M::AddedAt),  field("state", &M::State)};
    }
};

struct Ledger {
    std::string Schema;
    vexa::Scope Scope = vexa::Scope::unknown;
    // Absent only when the document says "entries": null.
    std::optional<std::map<std::string, Managed>> Entries;

    bool operator==(const Ledger&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("schema", &Ledger::Schema), field("scope", &Ledger::Scope),
                          field("entries", &Ledger::Entries)};
    }
};

}  // namespace vexa
