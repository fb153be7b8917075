/*
 * Compares two catalog files entry by entry for the `diff` command. load reads and strictly
 * decodes each side and records its path, digest and header fields; stateOf reduces a certificate
 * to the compared fields with profiles sorted; effectsOf names what changes for one id between two
 * states. diffCatalogs gathers header changes and per-certificate effects into a DiffReport,
 * counting entries without effects as unchanged, and printDiff renders that report as text.
 */
#include "diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "catalog/input.hpp"
#include "crypto/sha256.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"

namespace vexa::tool {

namespace {

// Keeps the report's summary of a side next to the decoded catalog, whose certificates
// diffCatalogs walks afterwards.
struct Loaded {
    DiffSide side;
    Catalog catalog;
};

Result<Loaded> load(const std::string& given) {
    auto path = absolutePath(given);
    if (!path) return fail(path.error());
    struct stat status {};
    // A directory is replaced by its catalog.json; when stat fails the path is left as is and
    // readRegular reports the error.
    if (::stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) *path = joinPath(*path, "catalog.json");
    // Read with the same catalogBound the installer uses, so a file too large for it fails here
    // too.
    auto bytes = readRegular(*path, catalogBound);
    if (!bytes) return fail(*path + ": " + bytes.error().text());
    Loaded loaded;
    if (auto decoded = decodeClosed(asText(*bytes), loaded.catalog); !decoded) {
        return fail(*path + ": " + decoded.error().text());
    }
    if (loaded.catalog.Schema != catalogSchema) {
        return fail(*path + ": not a catalog (schema " + quoteJson(loaded.catalog.Schema) + ")");
    }
    const Catalog& c = loaded.catalog;
    loaded.side = {.Path = *path,
                   .SHA256 = digest(*bytes),
                   .ID = c.ID,
                   .Version = c.Version,
                   .IssuedAt = c.IssuedAt.inUTC(),
                   .ExpiresAt = c.ExpiresAt.inUTC()};
    return loaded;
}

EntryState stateOf(const Certificate& c) {
    std::vector<Word<Profile>> profiles = c.Profiles;
    // Sorted by name so a reordered profile list alone is not reported as a profiles change.
    std::ranges::sort(profiles, {}, &Word<Profile>::text);
    return {.SHA256 = c.SHA256,
            .Role = c.Role,
            .IssuerID = c.IssuerID,
            .Profiles = std::move(profiles),
            .Lifecycle = c.Lifecycle,
            .CleanupAllowed = c.CleanupAllowed};
}

// Only a retired entry whose cleanup is allowed counts as removable.
bool removable(const EntryState& e) { return e.Lifecycle == Lifecycle::retired && e.CleanupAllowed; }

// Without NEW the entry is dropped and nothing else is said; an id only in NEW gets
// newly-installed when active, added otherwise, plus retired and removed-by-cleanup as its state
// gives, and no field comparisons. An id in both that goes from active to retired with cleanup
// newly allowed gets retired, removed-by-cleanup, lifecycle changed and cleanup changed, in that
// order.
std::vector<std::string> effectsOf(const std::optional<EntryState>& before, const std::optional<EntryState>& now) {
    std::vector<std::string> effects;
    const auto add = [&effects](std::string_view effect) { effects.emplace_back(effect); };
    if (!now) {
        add(effectDropped);
        return effects;
    }
    if (!before) add(now->Lifecycle == Lifecycle::active ? effectNewlyInstalled : effectAdded);
    // Retirement and cleanup are transitions: an entry already retired, or already removable, in
    // OLD does not get them again.
    if (now->Lifecycle == Lifecycle::retired && (!before || before->Lifecycle != Lifecycle::retired)) {
        add(effectRetired);
    }
    if (removable(*now) && (!before || !removable(*before))) add(effectRemovedByCleanup);
    if (!before) return effects;
    if (before->SHA256 != now->SHA256) add(effectDigestChanged);
    if (before->Role != now->Role) add(effectRoleChanged);
    if (before->IssuerID != now->IssuerID) add(effectIssuerChanged);
    if (before->Profiles != now->Profiles) add(effectProfilesChanged);
    if (before->Lifecycle != now->Lifecycle) add(effectLifecycleChanged);
    if (before->CleanupAllowed != now->CleanupAllowed) add(effectCleanupChanged);
    return effects;
}

std::string joined(const std::vector<Word<Profile>>& items) {
    std::string out;
    for (const Word<Profile>& item : items) out += (out.empty() ? "" : ",") + std::string(item.text());
    return out;
}

}  // namespace

Result<DiffReport> diffCatalogs(const std::string& oldPath, const std::string& newPath) {
    auto before = load(oldPath);
    if (!before) return fail(before.error());
    auto now = load(newPath);
    if (!now) return fail(now.error());

    DiffReport report;
    report.ToolVersion = std::string(installerVersion());
    report.Old = before->side;
    report.New = now->side;
    // Header fields are compared through their text forms; each differing one becomes a
    // FieldChange, in the order of the four calls below.
    const auto compare = [&](std::string_view name, const std::string& a, const std::string& b) {
        if (a != b) report.CatalogChanges.push_back({.Field = std::string(name), .Old = a, .New = b});
    };
    compare("catalog_id", report.Old.ID, report.New.ID);
    compare("version", std::to_string(report.Old.Version), std::to_string(report.New.Version));
    compare("issued_at", formatUTC(report.Old.IssuedAt), formatUTC(report.New.IssuedAt));
    compare("expires_at", formatUTC(report.Old.ExpiresAt), formatUTC(report.New.ExpiresAt));

    std::map<std::string, EntryState, std::less<>> oldEntries;
    // With a repeated id in OLD, emplace keeps the first entry's state.
    for (const Certificate& c : before->catalog.Certificates) oldEntries.emplace(c.ID, stateOf(c));
    std::map<std::string, bool, std::less<>> seen;
    const auto record = [&](const std::string& id, std::optional<EntryState> a, std::optional<EntryState> b) {
        std::vector<std::string> effects = effectsOf(a, b);
        if (effects.empty()) {
            ++report.Unchanged;
            return;
        }
        report.Certificates.push_back(
            {.ID = id, .Effects = std::move(effects), .Old = std::move(a), .New = std::move(b)});
    };
    // NEW's order first, then what only OLD has, in OLD's order.
    for (const Certificate& c : now->catalog.Certificates) {
        // A repeated id in NEW is recorded once, for its first entry; ids recorded here are
        // skipped in the OLD pass below.
        if (!seen.emplace(c.ID, true).second) continue;
        const auto it = oldEntries.find(c.ID);
        record(c.ID, it == oldEntries.end() ? std::nullopt : std::optional(it->second), stateOf(c));
    }
    for (const Certificate& c : before->catalog.Certificates) {
        if (!seen.emplace(c.ID, true).second) continue;
        record(c.ID, stateOf(c), std::nullopt);
    }
    return report;
}

void printDiff(const DiffReport& report, std::ostream& out) {
    out << "old: " << report.Old.Path << " (" << report.Old.ID << " version " << report.Old.Version << ")\n";
    out << "new: " << report.New.Path << " (" << report.New.ID << " version " << report.New.Version << ")\n";
    for (const FieldChange& f : report.CatalogChanges) {
        out << "  " << f.Field << ": " << f.Old << " -> " << f.New << "\n";
    }
    if (report.Certificates.empty()) out << "no certificate changes\n";
    for (const CertificateChange& c : report.Certificates) {
        out << "  " << c.ID << ":";
        for (const std::string& effect : c.Effects) {
            out << " " << effect;
            // Added and dropped entries list their effects without detail, as there is no pair of
            // states to show.
            if (!c.Old || !c.New) continue;
            if (effect == effectDigestChanged) {
                // Only the first 12 characters of each digest are shown.
                out << " (" << c.Old->SHA256.substr(0, 12) << ".. -> " << c.New->SHA256.substr(0, 12) << "..)";
            }
            if (effect == effectRoleChanged) out << " (" << c.Old->Role << " -> " << c.New->Role << ")";
            if (effect == effectIssuerChanged) out << " (" << c.Old->IssuerID << " -> " << c.New->IssuerID << ")";
            if (effect == effectProfilesChanged) {
                out << " (" << joined(c.Old->Profiles) << " -> " << joined(c.New->Profiles) << ")";
            }
            if (effect == effectLifecycleChanged) out << " (" << c.Old->Lifecycle << " -> " << c.New->Lifecycle << ")";
        }
        out << "\n";
    }
    out << report.Unchanged << " certificate(s) unchanged\n";
}

}  // namespace vexa::tool
