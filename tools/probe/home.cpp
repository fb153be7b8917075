/*
 * Finds the NSS certificate databases under a home directory without relying on the home's own
 * paths. openBelow descends one component at a time from an already open directory. It refuses "."
 * and "..", absolute paths and every symbolic link except one whose target is a plain name beside
 * it. nssLocationsOfHome tries fixed places relative to the home. For each Firefox directory that
 * opens, firefoxProfiles reads profiles.ini and opens each listed profile below the Firefox
 * directory or, for an absolute path, below the home. Every attempt becomes an NssLocation holding
 * either the open directory or the reason it was refused.
 */
#include "probe/home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/path.hpp"

namespace vexa::probe {
namespace {

// These lists and the chromium place are relative to the home and are opened through openBelow, so
// each of their components is checked.
constexpr std::array<std::string_view, 2> nssdbPlaces{".pki/nssdb", ".local/share/pki/nssdb"};
constexpr std::array<std::string_view, 4> firefoxPlaces{".mozilla/firefox", ".config/mozilla/firefox",
                                                        "snap/firefox/common/.mozilla/firefox",
                                                        ".var/app/org.mozilla.firefox/.mozilla/firefox"};
constexpr std::string_view chromiumPlace = "snap/chromium/current/.pki/nssdb";

// The target of a link, when it is a plain name in the same directory.
std::optional<std::string> plainLinkTarget(const fs::Dir& dir, const std::string& name) {
    // readlinkat does not terminate the text, and a result that fills the whole buffer may be cut
    // short, so that case is refused rather than used.
    std::array<char, 256> target{};
    const ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    const std::string text(target.data(), static_cast<std::size_t>(n));
    // Only a bare name such as "x1" is accepted; a target like "../x", "/usr" or "a/b" would lead
    // out of the directory being walked, and "." or ".." would stay in it or climb.
    if (text == "." || text == ".." || text.find('/') != std::string::npos) return std::nullopt;
    return text;
}

// Strips trailing CR, spaces and tabs (a CRLF file leaves CR at each line end) and leading spaces
// and tabs; other whitespace stays.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return std::string(text);
}

// The path is only for display; the directory itself is opened through openBelow. On failure the
// reason text is kept, and `missing` is set when the error is "not found", so callers can drop
// absent places but still report refused ones.
NssLocation locate(const fs::Dir& base, std::string_view relative, std::string kind) {
    NssLocation location{
        .path = base.path() + "/" + std::string(relative), .kind = std::move(kind), .dir = {}, .refused = {}};
    auto opened = openBelow(base, relative);
    if (opened) {
        location.dir.emplace(std::move(*opened));
    } else {
        location.refused = opened.error().text();
        location.missing = opened.error().notFound();
    }
    return location;
}

struct Profile {
    std::string path;
    bool relative = true;
};

// A header starting with "[Profile" and ending in "]" opens a new profile; any other header, such
// as "[General]", closes it so its keys are ignored. A repeated key keeps the last value, and any
// IsRelative other than "0" counts as relative. Example:
// "[Profile0]\nIsRelative=1\nPath=ab.default" gives {"ab.default", relative}. Sections without a
// Path are dropped at the end.
std::vector<Profile> parseProfilesIni(std::string_view text) {
    std::vector<Profile> profiles;
    bool inProfile = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string line = trimmed(text.substr(0, end));
        // When no newline remains, the rest is taken as the last line and the loop ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('[')) {
            inProfile = line.starts_with("[Profile") && line.ends_with(']');
            if (inProfile) profiles.emplace_back();
            continue;
        }
        if (!inProfile) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(line).substr(0, eq));
        const std::string value = trimmed(std::string_view(line).substr(eq + 1));
        // back() is valid here because inProfile only becomes true right after a profile was
        // appended.
        if (key == "Path") profiles.back().path = value;
        if (key == "IsRelative") profiles.back().relative = value != "0";
    }
    std::erase_if(profiles, [](const Profile& p) { return p.path.empty(); });
    return profiles;
}

}  // namespace

// Empty components are skipped, so "a//b/" opens a, then b. Each step opens its component relative
// to the directory opened by the previous step (the base for the first). Errors from statEntry and
// openDirectory are passed on unchanged, so a missing component keeps its "not found" error.
Result<fs::Dir> openBelow(const fs::Dir& base, std::string_view relative) {
    if (relative.empty() || relative.starts_with('/')) return fail("not a path below " + base.path());
    std::optional<fs::Dir> current;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (name.empty()) continue;
        if (name == "." || name == "..") return fail("\"" + std::string(relative) + "\" leaves " + base.path());
        const fs::Dir& here = current ? *current : base;
        auto status = here.statEntry(name);
        if (!status) return fail(status.error());
        // A link is followed for one step only when plainLinkTarget accepts it. The target name is
        // then opened in the same directory in place of the link's name.
        if (S_ISLNK(status->st_mode)) {
            const auto target = plainLinkTarget(here, name);
            if (!target) return fail("symbolic link " + here.child(name) + " is not followed");
            name = *target;
        }
        auto next = here.openDirectory(name);
        if (!next) return fail(next.error());
        current.emplace(std::move(*next));
    }
    if (!current) return fail("not a path below " + base.path());
    return std::move(*current);
}

// A missing profiles.ini gives an empty list. Any other read error gives one refused entry naming
// the file. The file is read up to profilesIniBound bytes.
std::vector<NssLocation> firefoxProfiles(const fs::Dir& home, const fs::Dir& firefoxDir) {
    std::vector<NssLocation> found;
    auto ini = firefoxDir.read("profiles.ini", profilesIniBound);
    if (!ini) {
        if (!ini.error().notFound()) {
            found.push_back({.path = firefoxDir.child("profiles.ini"),
                             .kind = "firefox",
                             .dir = {},
                             .refused = ini.error().text()});
        }
        return found;
    }
    for (const Profile& p : parseProfilesIni(asText(ByteView(ini->data)))) {
        // Relative profile paths go through openBelow from the Firefox directory, so a Path
        // containing ".." is refused there.
        if (p.relative) {
            found.push_back(locate(firefoxDir, p.path, "firefox"));
            continue;
        }
        const std::string clean = cleanPath(p.path);
        const std::string prefix = home.path() + "/";
        // An absolute path is accepted only if cleanPath leaves it unchanged and it starts with
        // the home path plus "/". Example: with home "/home/ann", Path "/home/ann/prof/x" is
        // opened as "prof/x" below the home, while "/home/annex/x" fails the prefix test because
        // the prefix includes the slash.
        if (!p.path.starts_with('/') || !clean.starts_with(prefix) || clean != p.path) {
            found.push_back({.path = p.path,
                             .kind = "firefox",
                             .dir = {},
                             .refused = "profiles.ini names a path outside " + home.path()});
            continue;
        }
        found.push_back(locate(home, std::string_view(clean).substr(prefix.size()), "firefox"));
    }
    return found;
}

// Results come in this order: the two nssdb places, then the profiles of each Firefox place in
// list order, then the chromium place.
std::vector<NssLocation> nssLocationsOfHome(const fs::Dir& home) {
    std::vector<NssLocation> found;
    // Fixed places go through add; Firefox profile entries are appended just as firefoxProfiles
    // returns them.
    const auto add = [&found](NssLocation location) {
        // A location that is not there at all is no store.
        if (location.missing) return;
        found.push_back(std::move(location));
    };
    for (std::string_view place : nssdbPlaces) add(locate(home, place, "nssdb"));
    for (std::string_view place : firefoxPlaces) {
        auto dir = openBelow(home, place);
        // A missing Firefox directory is skipped silently. One that exists but cannot be opened is
        // reported with its reason, and its profiles are not read.
        if (!dir) {
            if (!dir.error().notFound()) {
                found.push_back({.path = joinPath(home.path(), place),
                                 .kind = "firefox",
                                 .dir = {},
                                 .refused = dir.error().text()});
            }
            continue;
        }
        for (NssLocation& profile : firefoxProfiles(home, *dir)) found.push_back(std::move(profile));
    }
    add(locate(home, chromiumPlace, "chromium"));
    return found;
}

}  // namespace vexa::probe
