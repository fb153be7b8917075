// Execution: the one entry of the engine. Every run observes the catalog
// against the store and the ledger; "plan" and dry runs also plan, and fail
// where the real run's checks before its first change would fail, with the
// same error, changing nothing; "install"
// and "cleanup" then change the store under the operation lock, one
// certificate at a time, each change bracketed in the ledger and read back
// from the store, and end with a proof that the store holds exactly what the
// run expects. Nothing is retried or rolled back: the first failure ends the
// run and says so in the receipt.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/codes.hpp"
#include "base/command.hpp"
#include "catalog/catalog.hpp"
#include "engine/outcome.hpp"
#include "store/store.hpp"

namespace vexa {

// Runs `command` ("verify", "status", "plan", "install" or "cleanup") with
// the verified catalog and the profile against the store. The receipt comes
// back on every path; on failure it says "failed", keeps what was filled so
// far and carries the error's text, and the error is returned beside it.
Outcome execute(const VerifiedCatalog& catalog, Profile profile, Command command, bool dryRun, Store& store);

// Whether two snapshots agree outside the excluded keys: every other key is
// in both, with entries equal in all three fields.
bool snapshotsMatch(const SnapshotMap& a, const SnapshotMap& b, const std::set<std::string>& excluded);

// Issuer steps from the catalog certificate `id` up to its root: 0 for a
// root (and for an id the catalog does not hold), 1 for an intermediate
// issued by a root.
int chainDepth(const VerifiedCatalog& catalog, std::string_view id);

}  // namespace vexa
