// What installers can do with a verified catalog under each profile.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "catalog/catalog.hpp"

namespace vexa::tool {

struct ProfileOutcome {
    std::string profile;
    std::vector<std::string> ids;  // the selection, issuers first; empty unless usable
    std::string error;             // the selection's error; empty when usable
    bool usable() const { return error.empty(); }
    bool empty() const;            // no active certificate lists the profile
};

// The selection of every profile, as an installer run with that profile
// would make it.
std::vector<ProfileOutcome> selectProfiles(const VerifiedCatalog& catalog);

// Whether some installer run would refuse the catalog after verifying it: a
// profile whose selection fails for another reason than having no active
// certificate, or no usable profile at all. The error names the profile.
Status profilesUsable(const std::vector<ProfileOutcome>& outcomes);

}  // namespace vexa::tool
