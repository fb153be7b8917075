// The managed-state ledger document: the installer's own record of what it
// has prepared, added or removed in a store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/record.hpp"
#include "core/records.hpp"
#include "core/time.hpp"

namespace vexa {

inline constexpr std::string_view ledgerSchema = "VEXA.CertificateInstallerManagedState.v1";

// Ledger states.
inline constexpr std::string_view addPrepared = "add_prepared";
inline constexpr std::string_view added = "added";
inline constexpr std::string_view removePrepared = "remove_prepared";
inline constexpr std::string_view removed = "removed";

// One ledger entry: the store entry's three fields stand flat beside the rest.
struct Managed : Entry {
    std::string CatalogSHA256;
    Time AddedAt;
    std::string State;

    bool operator==(const Managed&) const = default;

    static constexpr auto jsonFields() {
        using M = Managed;
        return std::tuple{field("sha256", &M::SHA256),       field("role", &M::Role),
                          field("location", &M::Location),   field("catalog_sha256", &M::CatalogSHA256),
                          field("added_at", &M::AddedAt),    field("state", &M::State)};
    }
};

struct Ledger {
    std::string Schema;
    std::string Scope;
    // Absent only when the document says "entries": null.
    std::optional<std::map<std::string, Managed>> Entries;

    bool operator==(const Ledger&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("schema", &Ledger::Schema), field("scope", &Ledger::Scope),
                          field("entries", &Ledger::Entries)};
    }
};

}  // namespace vexa
