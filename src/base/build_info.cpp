/*
 * Hands out the installer version and catalog pin, both macros set at build time, as string views.
 */
#include "base/build_info.hpp"

namespace vexa {

std::string_view installerVersion() noexcept { return VEXA_INSTALLER_VERSION; }
std::string_view releaseCatalogPin() noexcept { return VEXA_RELEASE_CATALOG_PIN; }

}  // namespace vexa
