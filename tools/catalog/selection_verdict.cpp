/*
 * Runs the installer's own selection for the standard profile and then the pqc profile, keeping
 * each profile's chosen ids or its error text, and then judges the outcomes. A profile with no
 * active certificate is allowed, but any other selection error, or having no usable profile at
 * all, makes profilesUsable fail.
 */
#include "selection_verdict.hpp"

#include "catalog/selection.hpp"

namespace vexa::tool {

// A profile counts as empty only when its error text is exactly profileEmpty.
bool ProfileOutcome::empty() const { return error == profileEmpty; }

std::vector<ProfileOutcome> selectProfiles(const VerifiedCatalog& catalog) {
    std::vector<ProfileOutcome> outcomes;
    for (Profile profile : {Profile::standard, Profile::pqc}) {
        ProfileOutcome outcome{.profile = std::string(termText(profile)), .ids = {}, .error = {}};
        auto chosen = selected(catalog, profile);
        if (chosen) {
            for (const Certificate* c : *chosen) outcome.ids.push_back(c->ID);
        } else {
            outcome.error = chosen.error().text();
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

Status profilesUsable(const std::vector<ProfileOutcome>& outcomes) {
    bool anyUsable = false;
    for (const ProfileOutcome& o : outcomes) {
        if (!o.usable() && !o.empty()) return fail("profile " + o.profile + ": " + o.error);
        anyUsable = anyUsable || o.usable();
    }
    if (!anyUsable) return fail(std::string(profileEmpty) + ": no active certificate in any profile");
    return {};
}

}  // namespace vexa::tool
