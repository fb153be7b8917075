// Profile selection: which catalog certificates a trust store must hold for a
// profile, issuers first, so that planning can add them in that order.
#pragma once

#include <string_view>
#include <vector>

#include "base/codes.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"

namespace vexa {

// The certificates of `catalog` that the profile needs (an unknown profile is
// "PROFILE_INVALID"):
// every active certificate listing the profile and every certificate above
// it up to its root, whatever their own lifecycle and profiles, each valid at
// the catalog's CheckedAt. Each appears once, after its issuer; the order
// is the catalog's ChainOrder (roots in the first pass at their place, then
// whatever the certificates already listed have issued). The pointers refer
// into catalog.Certificates and live as long as the catalog does.
Result<std::vector<const Certificate*>> selected(const VerifiedCatalog& catalog, Profile profile);

}  // namespace vexa
