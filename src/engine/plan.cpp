/*
 * Turns a catalog, a profile and a command into an ordered list of actions by comparing catalog
 * certificates with the store snapshot and the ledger. makePlan first resolves the profile's
 * selection. It then appends install actions, add or keep for each selected certificate. Cleanup
 * actions follow: remove or preserve for retired certificates, then preserve for ledger keys
 * outside the catalog. Keys pair a certificate's role with its digest, and nothing here touches
 * the store.
 */
#include "engine/plan.hpp"

#include <set>
#include <string>

#include "catalog/selection.hpp"

namespace vexa {
namespace {

using DigestSet = std::set<std::string, std::less<>>;

Action actionFor(const Certificate& certificate, ActionKind action, std::string_view reason,
                 std::string location = {}) {
    return Action{.ID = certificate.ID,
                  .SHA256 = certificate.SHA256,
                  .Role = certificate.Role,
                  .Action = action,
                  .Reason = std::string(reason),
                  .Location = std::move(location),
                  .Result = {}};
}

void planInstall(const std::vector<const Certificate*>& selection, const SnapshotMap& snapshot,
                 std::vector<Action>& actions) {
    for (const Certificate* certificate : selection) {
        // Presence is judged by role and digest together, so the same digest present only under
        // another role still gets an add.
        if (snapshot.contains(entryKey(certificate->Role.value(), certificate->SHA256))) {
            actions.push_back(actionFor(*certificate, ActionKind::keep, reasonAlreadyPresent));
        } else {
            actions.push_back(actionFor(*certificate, ActionKind::add, reasonActiveAbsent));
        }
    }
}

// The digests of every certificate on the chain of a certificate that is not
// retired, whatever its profiles: a retired CA they still lead through stays.
DigestSet neededDigests(const VerifiedCatalog& catalog) {
    DigestSet needed;
    for (const Certificate& start : catalog.Certificates) {
        if (start.Lifecycle == Lifecycle::retired) continue;
        // The set holds digests, not keys, so a retired certificate stays if any non-retired
        // certificate's chain passes through the same digest under any role.
        for (std::size_t index : catalog.chainOf(start)) needed.insert(catalog.Certificates[index].SHA256);
    }
    return needed;
}

// Why a retired certificate stays, or the empty view when it may go.
std::string_view preserveReason(const Certificate& certificate, const DigestSet& needed, const Managed* managed,
                                const Entry* entry) {
    // Checks run in this order and the first failure names the reason. For example, a retired CA
    // off every chain, ledger-added and present at its recorded location, but without
    // CleanupAllowed, gets retirement_not_authorized.
    if (needed.contains(certificate.SHA256)) return reasonChainDependency;
    if (managed == nullptr || managed->State != EntryState::added) return reasonNotInstallerAdded;
    if (entry == nullptr) return reasonAlreadyAbsent;
    if (managed->Location != entry->Location) return reasonLocationChanged;
    if (!certificate.CleanupAllowed) return reasonRetirementNotAuthorized;
    return {};
}

void planCleanup(const VerifiedCatalog& catalog, const SnapshotMap& snapshot, const Ledger& ledger,
                 std::vector<Action>& actions) {
    // A missing ledger counts as an empty one, so every retired certificate off all chains is
    // preserved as not installer-added.
    static const std::map<std::string, Managed> noEntries;
    const auto& entries = ledger.Entries ? *ledger.Entries : noEntries;
    const DigestSet needed = neededDigests(catalog);

    std::set<std::string, std::less<>> catalogKeys;
    for (const Certificate& certificate : catalog.Certificates) {
        const std::string key = entryKey(certificate.Role.value(), certificate.SHA256);
        // Keys of all catalog certificates, retired or not, are collected so that the ledger pass
        // below skips any key the catalog knows.
        catalogKeys.insert(key);
        if (certificate.Lifecycle != Lifecycle::retired) continue;

        const auto m = entries.find(key);
        const auto e = snapshot.find(key);
        const Managed* managed = m == entries.end() ? nullptr : &m->second;
        const Entry* entry = e == snapshot.end() ? nullptr : &e->second;
        // The action's location comes from the snapshot and stays empty when the certificate is
        // absent there.
        std::string location = entry == nullptr ? std::string() : entry->Location;

        const std::string_view reason = preserveReason(certificate, needed, managed, entry);
        if (reason.empty()) {
            actions.push_back(
                actionFor(certificate, ActionKind::remove, reasonRetiredInstallerAdded, std::move(location)));
        } else {
            actions.push_back(actionFor(certificate, ActionKind::preserve, reason, std::move(location)));
        }
    }

    // Ledger entries come in the map's key order and are preserved whatever their state, with no
    // ID since no catalog certificate names them.
    for (const auto& [key, managed] : entries) {
        if (catalogKeys.contains(key)) continue;
        actions.push_back(Action{.ID = {},
                                 .SHA256 = managed.SHA256,
                                 .Role = managed.Role,
                                 .Action = ActionKind::preserve,
                                 .Reason = std::string(reasonAbsentFromCatalog),
                                 .Location = managed.Location,
                                 .Result = {}});
    }
}

}  // namespace

Result<std::vector<Action>> makePlan(const VerifiedCatalog& catalog, Profile profile, Command command,
                                     const SnapshotMap& snapshot, const Ledger& ledger) {
    auto selection = selected(catalog, profile);
    // A selection error returns before any action is planned.
    if (!selection) return fail(selection.error());

    std::vector<Action> actions;
    if (command == Command::install || command == Command::plan) planInstall(*selection, snapshot, actions);
    if (command == Command::cleanup || command == Command::plan) planCleanup(catalog, snapshot, ledger, actions);
    return actions;
}

}  // namespace vexa
