#include "catalog/selection.hpp"

#include <vector>

namespace vexa {
namespace {

// Marks every certificate from `seed` up to its root, each of which must be
// current at the catalog's instant of verification.
Status chooseChain(const VerifiedCatalog& catalog, const Certificate& seed, std::vector<bool>& chosen) {
    for (std::size_t index : catalog.chainOf(seed)) {
        const x509::Certificate& cert = *catalog.Certificates[index].Parsed;
        if (before(catalog.CheckedAt, cert.notBefore()) || !before(catalog.CheckedAt, cert.notAfter())) {
            return fail(selectedChainCaNotCurrent);
        }
        chosen[index] = true;
    }
    return {};
}

}  // namespace

Result<std::vector<const Certificate*>> selected(const VerifiedCatalog& catalog, Profile profile) {
    if (profile == Profile::unknown) return fail(profileInvalid);

    std::vector<bool> chosen(catalog.Certificates.size(), false);
    bool any = false;
    for (const Certificate& entry : catalog.Certificates) {
        if (entry.Lifecycle != Lifecycle::active || !entry.hasProfile(profile)) continue;
        if (auto ok = chooseChain(catalog, entry, chosen); !ok) return fail(ok.error());
        any = true;
    }
    if (!any) return fail(profileEmpty);

    // The catalog's chain order puts every issuer before what it issued.
    std::vector<const Certificate*> list;
    for (std::size_t index : catalog.ChainOrder) {
        if (chosen[index]) list.push_back(&catalog.Certificates[index]);
    }
    return list;
}

}  // namespace vexa
