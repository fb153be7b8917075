// The two values fixed when the installer is built.
#pragma once

#include <string_view>

namespace vexa {

// Written into every receipt as "installer_version".
std::string_view installerVersion() noexcept;
// The digest text of the one release catalog this build accepts; empty in
// development builds.
std::string_view releaseCatalogPin() noexcept;

}  // namespace vexa
