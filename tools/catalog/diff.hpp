// `diff`: what moving machines from one catalog to another does, per
// certificate id. Both catalogs are read with the installer's strict
// decoder; their certificates are not verified (`check` does that), so an
// expired old catalog can still be compared.
#pragma once

#include <ostream>
#include <string>

#include "base/error.hpp"
#include "reports.hpp"

namespace vexa::tool {

// OLD and NEW name catalog files, or directories holding "catalog.json".
Result<DiffReport> diffCatalogs(const std::string& oldPath, const std::string& newPath);

void printDiff(const DiffReport& report, std::ostream& out);

}  // namespace vexa::tool
