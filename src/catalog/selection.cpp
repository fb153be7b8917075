#include "catalog/selection.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace vexa {
namespace {

using ChosenSet = std::set<std::string_view>;

// Adds every certificate from `seed` up to its root, each of which must be
// current at the catalog's instant of verification.
Status chooseChain(const VerifiedCatalog& catalog, const Certificate& seed, ChosenSet& chosen) {
    const Certificate* current = &seed;
    // A verified catalog's chains end in a root; the bound only guards the loop.
    for (std::size_t steps = 0; steps <= catalog.Certificates.size(); ++steps) {
        const x509::Certificate& cert = *current->Parsed;
        if (before(catalog.CheckedAt, cert.notBefore()) || !before(catalog.CheckedAt, cert.notAfter())) {
            return fail(std::string(selectedChainCaNotCurrent));
        }
        chosen.insert(current->ID);
        if (current->Role == roleRoot) return {};
        current = catalog.byID(current->IssuerID);
        if (current == nullptr) break;
    }
    return fail(std::string(profileGraphInvalid));
}

bool listed(const std::vector<const Certificate*>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [id](const Certificate* c) { return c->ID == id; });
}

}  // namespace

Result<std::vector<const Certificate*>> selected(const VerifiedCatalog& catalog, std::string_view profile) {
    if (profile != profileStandard && profile != profilePqc) return fail(std::string(profileInvalid));

    ChosenSet chosen;
    for (const Certificate& entry : catalog.Certificates) {
        if (entry.Lifecycle != lifecycleActive || !entry.hasProfile(profile)) continue;
        if (auto ok = chooseChain(catalog, entry, chosen); !ok) return std::unexpected(ok.error());
    }
    if (chosen.empty()) return fail(std::string(profileEmpty));

    // Passes over the catalog in its order: a chosen certificate joins the
    // list once it is a root or its issuer is already listed.
    std::vector<const Certificate*> list;
    while (list.size() < chosen.size()) {
        const std::size_t listedBefore = list.size();
        for (const Certificate& entry : catalog.Certificates) {
            if (!chosen.contains(entry.ID) || listed(list, entry.ID)) continue;
            if (entry.Role == roleRoot || listed(list, entry.IssuerID)) list.push_back(&entry);
        }
        if (list.size() == listedBefore) return fail(std::string(profileGraphInvalid));
    }
    return list;
}

}  // namespace vexa
