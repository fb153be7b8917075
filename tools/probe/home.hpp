// The user stores of a home directory. A home is someone else's directory
// (the probe may run as root): below it, directories are opened one
// component at a time and no symbolic link is followed, except a link whose
// target is a plain name in the same directory (snap's "current").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fs/fs.hpp"

namespace vexa::probe {

inline constexpr std::int64_t profilesIniBound = 65536;

// One NSS database location of a home.
struct NssLocation {
    std::string path;            // the database directory, as shown to people
    std::string kind;            // "nssdb", "firefox" or "chromium"
    std::optional<fs::Dir> dir;  // opened, when it could be opened safely
    std::string refused;         // why not, when it could not
    bool missing = false;        // the location does not exist
};

// Opens `relative` (components separated by "/") below `base` under the
// rule above. "." and ".." components, absolute paths and other links are
// refused; a missing component is the platform's "does not exist" error.
Result<fs::Dir> openBelow(const fs::Dir& base, std::string_view relative);

// The Firefox profiles that profiles.ini of `firefoxDir` lists ([Profile*]
// sections), each opened below the firefox directory (IsRelative=1) or below
// the home (an absolute path, which must lie inside `homePath`).
std::vector<NssLocation> firefoxProfiles(const fs::Dir& home, const fs::Dir& firefoxDir);

// Every NSS database of the home that exists: ~/.pki/nssdb,
// ~/.local/share/pki/nssdb, the Firefox profiles under the four places
// Firefox keeps them, and ~/snap/chromium/current/.pki/nssdb. A location
// that is not there is left out; one that exists but cannot be opened under
// the rule is returned with the reason.
std::vector<NssLocation> nssLocationsOfHome(const fs::Dir& home);

}  // namespace vexa::probe
