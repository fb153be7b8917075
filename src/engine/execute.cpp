#include "engine/execute.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/build_info.hpp"
#include "base/stop_signals.hpp"
#include "base/time.hpp"
#include "engine/observe.hpp"
#include "engine/plan.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"
#include "state/ledger.hpp"

namespace vexa {
namespace {

bool prepared(const Managed& record) {
    return record.State == EntryState::addPrepared || record.State == EntryState::removePrepared;
}

Receipt startingReceipt(const VerifiedCatalog& catalog, Profile profile, Command command, bool dryRun,
                        const Store& store) {
    Receipt r;
    r.Schema = receiptSchema;
    r.Version = installerVersion();
    r.At = now();
    r.Command = command;
    r.Profile = profile;
    r.CatalogSHA256 = catalog.SHA256;
    r.CatalogAuthority = catalog.Authority;
    r.Store = store.Info();
    r.Status = ReceiptStatus::failed;
    r.DryRun = dryRun;
    r.Actions = emptyList<Action>();
    r.Certificates = emptyList<CertificateObservation>();
    r.LegacyCandidates = std::nullopt;
    r.UnrelatedPreserved = false;
    return r;
}

// One run of execute: the readings it started from, the ledger it changes
// and writes back, what the store should hold now, and the keys this run
// changed and confirmed.
class Execution {
public:
    Execution(const VerifiedCatalog& catalog, Store& store, Receipt& receipt)
        : catalog_(catalog), store_(store), receipt_(receipt) {}

    Status run(Profile profile, Command command, bool dryRun);

private:
    Status mutate(Command command);
    Status mutateLocked(Command command);
    Status preflight(const std::vector<Action>& actions);
    Status dryPreflight(Command command);
    void orderForExecution(std::vector<Action>& actions, Command command) const;
    Status carryOut(Action& action);
    Status add(Action& action, const std::string& key, const SnapshotMap& current);
    Status remove(Action& action, const std::string& key, const SnapshotMap& current);
    Status finalProof();
    Status markDrift(const SnapshotMap& current);
    void observeAgain(const SnapshotMap& snapshot);
    // Written only under the lock, through the state directory it proved.
    Status saveLedger() { return writeLedger(lock_->directory(), ledger_); }
    std::map<std::string, Managed>& entries() { return *ledger_.Entries; }
    Scope scope() const { return store_.Info().Scope.value(); }

    const VerifiedCatalog& catalog_;
    Store& store_;
    Receipt& receipt_;
    SnapshotMap first_;
    Ledger ledger_;
    SnapshotMap expected_;
    std::set<std::string> touched_;
    std::optional<StateLock> lock_;
};

Status Execution::run(Profile profile, Command command, bool dryRun) {
    auto first = store_.Snapshot();
    if (!first) return fail(first.error());
    first_ = std::move(*first);

    auto ledger = readLedger(store_.StateDir(), scope());
    if (!ledger) return fail(ledger.error());
    ledger_ = std::move(*ledger);

    receipt_.Certificates = observe(catalog_, first_, ledger_);
    receipt_.LegacyCandidates = unrecognized(catalog_, store_);

    if (command == Command::verify || command == Command::status) {
        receipt_.Status = ReceiptStatus::verified;
        receipt_.UnrelatedPreserved = true;
        return {};
    }

    auto plan = makePlan(catalog_, profile, command, first_, ledger_);
    if (!plan) {
        receipt_.Actions = std::nullopt;
        return fail(plan.error());
    }
    receipt_.Actions = std::move(*plan);

    if (command == Command::plan || dryRun) {
        if (auto ready = dryPreflight(command); !ready) return ready;
        receipt_.Status = ReceiptStatus::planned;
        receipt_.UnrelatedPreserved = true;
        return {};
    }
    if (command != Command::install && command != Command::cleanup) return fail(commandInvalid);
    return mutate(command);
}

Status Execution::mutate(Command command) {
    if (ledger_.Entries && std::ranges::any_of(*ledger_.Entries, [](const auto& e) { return prepared(e.second); })) {
        return fail(previousOperationUncertain);
    }

    // A stop asked for before the lock ends the run before anything changes.
    if (auto go = stopRequested(); !go) return go;
    auto lock = lockState(store_.StateDir(), scope());
    if (!lock) return fail(lock.error());
    lock_.emplace(std::move(*lock));
    Status done = mutateLocked(command);
    // The lock goes before execute writes the outcome into the receipt. A
    // lock that stays behind stops every later run, so a run that cannot
    // remove it has not ended cleanly, whatever it did before; the error
    // says whether the lock stayed or only its removal was not flushed.
    Status released = lock_->release();
    lock_.reset();
    if (done && !released) return fail(released.error());
    return done;
}

Status Execution::mutateLocked(Command command) {
    auto second = store_.Snapshot();
    if (!second) return fail(second.error());
    if (!snapshotsMatch(first_, *second, {})) return fail(storeChangedBeforeMutation);

    auto again = readLedger(store_.StateDir(), scope());
    if (!again) return fail(again.error());
    if (!(*again == ledger_)) return fail(ledgerChangedBeforeMutation);

    if (!ledger_.Entries) ledger_.Entries.emplace();
    expected_ = first_;
    touched_.clear();

    std::vector<Action>& actions = *receipt_.Actions;
    orderForExecution(actions, command);
    if (auto ready = preflight(actions); !ready) return ready;
    for (Action& action : actions) {
        if (auto done = carryOut(action); !done) return done;
    }
    return finalProof();
}

// What the store would refuse is found before the first ledger entry is
// prepared, so such a failure changes nothing and leaves nothing to review.
// The errors are the ones the change itself would have ended the run with.
Status Execution::preflight(const std::vector<Action>& actions) {
    bool changes = false;
    for (const Action& action : actions) {
        if (action.Action == ActionKind::add) {
            changes = true;
            const Certificate* certificate = catalog_.byID(action.ID);
            if (certificate == nullptr) continue;
            if (auto ready = store_.CheckAdd(*certificate); !ready) {
                return fail(std::string(addFailed) + ": " + action.ID, ready.error());
            }
        } else if (action.Action == ActionKind::remove) {
            changes = true;
            const auto held = first_.find(entryKey(action.Role.value(), action.SHA256));
            if (held == first_.end()) continue;
            if (auto ready = store_.CheckRemove(held->second); !ready) {
                return fail(std::string(removeFailed) + ": " + action.ID, ready.error());
            }
        }
    }
    if (!changes) return {};
    if (auto ready = store_.CheckRefresh(); !ready) {
        return fail(storeRefreshFailed, ready.error());
    }
    return {};
}

// A dry run ends where the real run would end before its first change:
// the pre-flight of the actions the real run would carry out, in its order,
// with the same error. "plan" stands for "install" and then "cleanup". The
// receipt keeps the plan as planned; nothing is locked or written.
Status Execution::dryPreflight(Command command) {
    const bool plan = command == Command::plan;
    if (!plan && command != Command::install && command != Command::cleanup) return {};
    // The lock's proof of the state directory, which the real run would create.
    if (auto ready = checkStateDirectoryBeforeCreation(store_.StateDir(), scope()); !ready) return ready;

    const std::vector<Action>& actions = *receipt_.Actions;
    const auto part = [&actions](auto belongs) {
        std::vector<Action> selected;
        std::ranges::copy_if(actions, std::back_inserter(selected), belongs);
        return selected;
    };
    if (plan || command == Command::install) {
        const std::vector<Action> install =
            part([](const Action& a) { return a.Action == ActionKind::add || a.Action == ActionKind::keep; });
        if (auto ready = preflight(install); !ready) return ready;
    }
    if (plan || command == Command::cleanup) {
        std::vector<Action> cleanup =
            part([](const Action& a) { return a.Action == ActionKind::remove || a.Action == ActionKind::preserve; });
        orderForExecution(cleanup, Command::cleanup);
        if (auto ready = preflight(cleanup); !ready) return ready;
    }
    return {};
}

void Execution::orderForExecution(std::vector<Action>& actions, Command command) const {
    if (command != Command::cleanup) return;
    // Deepest first: intermediates go before the roots that issued them.
    std::ranges::stable_sort(actions, std::greater<>{}, [this](const Action& a) { return chainDepth(catalog_, a.ID); });
}

Status Execution::carryOut(Action& action) {
    if (action.Action != ActionKind::add && action.Action != ActionKind::remove) {
        action.Result = ActionResult::preserved;
        return {};
    }
    const std::string key = entryKey(action.Role.value(), action.SHA256);

    auto current = store_.Snapshot();
    if (!current) return fail(current.error());
    if (!snapshotsMatch(expected_, *current, {})) {
        if (auto marked = markDrift(*current); !marked) {
            return fail(storeChangedLedgerUpdateFailed, marked.error());
        }
        return fail(storeChangedDuringOperation);
    }
    // A stop signal is honoured between changes only: the change in hand
    // (prepare, change, read back, record) always runs to its end.
    if (auto go = stopRequested(); !go) return go;

    Status changed = action.Action == ActionKind::add ? add(action, key, *current) : remove(action, key, *current);
    if (!changed) return changed;

    touched_.insert(key);
    action.Result = ActionResult::verified;
    return saveLedger();
}

Status Execution::add(Action& action, const std::string& key, const SnapshotMap& current) {
    if (current.contains(key)) return fail(addTargetChanged);
    // Plans add only certificates of this catalog.
    const Certificate* certificate = catalog_.byID(action.ID);
    if (certificate == nullptr) {
        return fail(std::string(addFailed) + ": " + action.ID + ": certificate not in the catalog");
    }

    Managed record;
    record.SHA256 = action.SHA256;
    record.Role = action.Role.value();
    record.CatalogSHA256 = catalog_.SHA256;
    record.AddedAt = now();
    record.State = EntryState::addPrepared;
    entries()[key] = record;
    if (auto saved = saveLedger(); !saved) return saved;

    auto entry = store_.Add(*certificate);
    if (!entry) {
        action.Result = ActionResult::uncertainNotReplayed;
        return fail(std::string(addFailed) + ": " + action.ID, entry.error());
    }
    if (auto refreshed = store_.Refresh(); !refreshed) {
        return fail(storeRefreshFailed, refreshed.error());
    }
    auto readBack = store_.Snapshot();
    if (!readBack) return fail(readBack.error());
    const auto held = readBack->find(key);
    if (held == readBack->end() || held->second != *entry) return fail(addReadbackMismatch);

    static_cast<Entry&>(record) = *entry;
    record.State = EntryState::added;
    entries()[key] = record;
    expected_[key] = *entry;
    action.Location = entry->Location;
    return {};
}

Status Execution::remove(Action& action, const std::string& key, const SnapshotMap& current) {
    const auto found = entries().find(key);
    Managed record = found == entries().end() ? Managed{} : found->second;
    const auto held = current.find(key);
    if (held == current.end() || record.State != EntryState::added ||
        static_cast<const Entry&>(record) != held->second) {
        return fail(removeTargetChanged);
    }
    const Entry target = held->second;

    record.State = EntryState::removePrepared;
    entries()[key] = record;
    if (auto saved = saveLedger(); !saved) return saved;

    if (auto removedFromStore = store_.Remove(target); !removedFromStore) {
        action.Result = ActionResult::uncertainNotReplayed;
        return fail(std::string(removeFailed) + ": " + action.ID, removedFromStore.error());
    }
    if (auto refreshed = store_.Refresh(); !refreshed) {
        return fail(storeRefreshFailed, refreshed.error());
    }
    auto readBack = store_.Snapshot();
    if (!readBack) return fail(readBack.error());
    if (readBack->contains(key)) return fail(removeReadbackMismatch);

    record.State = EntryState::removed;
    entries()[key] = record;
    expected_.erase(key);
    return {};
}

Status Execution::finalProof() {
    auto last = store_.Snapshot();
    if (!last) return fail(last.error());
    receipt_.UnrelatedPreserved = snapshotsMatch(first_, *last, touched_);

    if (snapshotsMatch(expected_, *last, {})) {
        observeAgain(*last);
        receipt_.Status = ReceiptStatus::completed;
        return {};
    }
    if (auto marked = markDrift(*last); !marked) {
        return fail(finalStoreStateLedgerUpdateFailed, marked.error());
    }
    observeAgain(*last);
    return fail(finalStoreStateMismatch);
}

// Sets a changed key of this run back to a prepared state when the store no
// longer shows the change, so later mutating runs stop until an operator has
// looked; writes the ledger only when something was marked.
Status Execution::markDrift(const SnapshotMap& current) {
    bool marked = false;
    for (const std::string& key : touched_) {
        const auto want = expected_.find(key);
        const auto have = current.find(key);
        const bool wanted = want != expected_.end();
        const bool held = have != current.end();
        if (wanted == held && (!wanted || want->second == have->second)) continue;
        const auto record = entries().find(key);
        if (record == entries().end()) continue;
        record->second.State = wanted ? EntryState::addPrepared : EntryState::removePrepared;
        marked = true;
    }
    if (!marked) return {};
    return saveLedger();
}

void Execution::observeAgain(const SnapshotMap& snapshot) {
    receipt_.Certificates = observe(catalog_, snapshot, ledger_);
    receipt_.LegacyCandidates = unrecognized(catalog_, store_);
}

}  // namespace

Outcome execute(const VerifiedCatalog& catalog, Profile profile, Command command, bool dryRun, Store& store) {
    Outcome outcome{startingReceipt(catalog, profile, command, dryRun, store), std::nullopt};
    Status status = Execution(catalog, store, outcome.receipt).run(profile, command, dryRun);
    // A run that went through in spite of a stop signal still ends as interrupted.
    if (status) status = stopRequested();
    // Any operation lock was released when the mutation returned.
    if (!status) {
        outcome.receipt.Status = ReceiptStatus::failed;
        outcome.receipt.Error = status.error().text();
        outcome.error = status.error();
    }
    return outcome;
}

bool snapshotsMatch(const SnapshotMap& a, const SnapshotMap& b, const std::set<std::string>& excluded) {
    const auto covered = [&excluded](const SnapshotMap& from, const SnapshotMap& in) {
        return std::ranges::all_of(from, [&](const auto& item) {
            if (excluded.contains(item.first)) return true;
            const auto other = in.find(item.first);
            return other != in.end() && other->second == item.second;
        });
    };
    return covered(a, b) && covered(b, a);
}

int chainDepth(const VerifiedCatalog& catalog, std::string_view id) {
    const Certificate* certificate = catalog.byID(id);
    return certificate == nullptr ? 0 : static_cast<int>(catalog.depthOf(*certificate));
}

}  // namespace vexa
