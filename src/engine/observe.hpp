// What the installer knows about each catalog certificate on this machine,
// and the product-marked CA certificates in the store that the catalog does
// not name. Both are pure: they read nothing from disk and change nothing.
#pragma once

#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "record/shared_records.hpp"
#include "state/ledger_records.hpp"
#include "store/store.hpp"

namespace vexa {

// Fixed values of every observation: the installer verifies signatures
// itself and tests neither the platform's algorithm support nor what
// consumers end up trusting.
inline constexpr std::string_view nativeSignatureSupportNotTested = "native_algorithm_support_not_tested";
inline constexpr std::string_view effectiveConsumerTrustNotTested = "not_tested_by_ca_importer";

// One observation per catalog certificate, in catalog order, whatever its
// profiles and lifecycle. Present: the snapshot holds role ":" digest (the
// same certificate under the other role does not count). Managed: the
// ledger's entry under that key is exactly "added".
std::vector<CertificateObservation> observe(const VerifiedCatalog& catalog, const SnapshotMap& snapshot,
                                            const Ledger& ledger);

// The legacy candidates of the store's latest snapshot whose digest no
// catalog certificate has (under any role), each digest once, in the order
// the store found them. Empty for a store that keeps no inventory.
std::vector<LegacyCandidate> unrecognized(const VerifiedCatalog& catalog, const Store& store);

}  // namespace vexa
