// Profile selection: which catalog certificates a trust store must hold for a
// profile, issuers first, so that planning can add them in that order.
#pragma once

#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "core/error.hpp"

namespace vexa {

inline constexpr std::string_view profileInvalid = "PROFILE_INVALID";
inline constexpr std::string_view selectedChainCaNotCurrent = "SELECTED_CHAIN_CA_NOT_CURRENT";
inline constexpr std::string_view profileEmpty = "PROFILE_EMPTY";
inline constexpr std::string_view profileGraphInvalid = "PROFILE_GRAPH_INVALID";

// The certificates of `catalog` that the profile ("standard" or "pqc") needs:
// every active certificate listing the profile and every certificate above
// it up to its root, whatever their own lifecycle and profiles, each valid at
// the catalog's CheckedAt. Each appears once, after its issuer; the order
// depends only on catalog order (roots in the first pass at their place, then
// whatever the certificates already listed have issued). The pointers refer
// into catalog.Certificates and live as long as the catalog does.
Result<std::vector<const Certificate*>> selected(const VerifiedCatalog& catalog, std::string_view profile);

}  // namespace vexa
