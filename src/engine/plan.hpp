// Planning: what a command would do to the trust store, decided without
// touching anything. The installer never adopts ownership: only its own
// ledger can make a certificate removable, and removal needs every condition
// at once; every other retired certificate is preserved with the reason of
// the first condition that failed.
#pragma once

#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "record/shared_records.hpp"
#include "state/ledger_records.hpp"
#include "store/store.hpp"

namespace vexa {

// Reasons, one per outcome of planning.
inline constexpr std::string_view reasonActiveAbsent = "verified_active_ca_absent";
inline constexpr std::string_view reasonAlreadyPresent = "exact_ca_already_present_no_ownership_adoption";
inline constexpr std::string_view reasonRetiredInstallerAdded = "catalog_retired_exact_installer_added_ca";
inline constexpr std::string_view reasonChainDependency = "active_or_retained_chain_dependency";
inline constexpr std::string_view reasonNotInstallerAdded = "not_installer_added";
inline constexpr std::string_view reasonAlreadyAbsent = "already_absent";
inline constexpr std::string_view reasonLocationChanged = "managed_location_changed";
inline constexpr std::string_view reasonRetirementNotAuthorized = "retirement_not_authorized";
inline constexpr std::string_view reasonAbsentFromCatalog = "managed_ca_absent_from_catalog_is_not_retirement";

// The actions of `command` against the snapshot and the ledger the plan is
// made from. "install" gets the install part (every selected certificate,
// issuers first: "add" or "keep"), "cleanup" the cleanup part (every retired
// certificate in catalog order: "remove" or "preserve"; then a "preserve" for
// each ledger entry that no catalog certificate matches), "plan" both in that
// order; any other command an empty list. The only error is selection's.
Result<std::vector<Action>> makePlan(const VerifiedCatalog& catalog, Profile profile, Command command,
                                     const SnapshotMap& snapshot, const Ledger& ledger);

}  // namespace vexa
