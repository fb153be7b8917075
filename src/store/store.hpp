// The trust store as the engine sees it: nine operations and nothing else.
// The engine never touches a store's files directly; linuxStore
// (store/linux_store.hpp) is the one implementation, and tests may supply
// their own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "record/shared_records.hpp"

namespace vexa {

// Everything a store holds at one moment, keyed by entryKey (role ":" digest).
using SnapshotMap = std::map<std::string, Entry, std::less<>>;

class Store {
public:
    virtual ~Store() = default;

    // Writes one verified catalog certificate into the store and returns the
    // entry under which the store now holds it. After a successful Add and a
    // successful Refresh, the next Snapshot holds an equal entry under the
    // same key.
    virtual Result<Entry> Add(const Certificate& certificate) = 0;

    // What the receipt says about the store. Never fails, touches no file.
    virtual StoreInfo Info() const = 0;

    // Brings the trust that the platform derives from the store's files up
    // to date.
    virtual Status Refresh() = 0;

    // Deletes the certificate of an entry that a Snapshot reported. After a
    // successful Remove and a successful Refresh, the next Snapshot no longer
    // holds its key.
    virtual Status Remove(const Entry& entry) = 0;

    // Reads the store afresh: everything it holds now. Renews the legacy
    // inventory of a store that keeps one.
    virtual Result<SnapshotMap> Snapshot() = 0;

    // Whether an Add of this certificate would get past everything that
    // Add checks before it changes anything: the same errors Add would
    // return, with nothing created. Lets a run fail before its first change
    // rather than after a change is prepared.
    virtual Status CheckAdd(const Certificate& /*certificate*/) { return {}; }

    // The same for a Remove of this entry.
    virtual Status CheckRemove(const Entry& /*entry*/) { return {}; }

    // Whether a Refresh would accept what the store's files hold now, as far
    // as that can be known without running it; the errors Refresh would
    // return.
    virtual Status CheckRefresh() { return {}; }

    // The state directory (ledger, lock, installer-owned certificates).
    // Never fails, touches no file.
    virtual std::string StateDir() const = 0;

protected:
    Store() = default;
    Store(const Store&) = default;
    Store& operator=(const Store&) = default;
};

// Offered by a store that collects legacy CA candidates while it snapshots.
// Ask with dynamic_cast<const InventoryReporter*>(&store); a store that does
// not offer it has no candidates.
class InventoryReporter {
public:
    virtual ~InventoryReporter() = default;

    // The candidates the latest Snapshot found, in the order found; empty
    // before the first Snapshot.
    virtual std::vector<LegacyCandidate> InventoryCandidates() const = 0;

protected:
    InventoryReporter() = default;
    InventoryReporter(const InventoryReporter&) = default;
    InventoryReporter& operator=(const InventoryReporter&) = default;
};

}  // namespace vexa
