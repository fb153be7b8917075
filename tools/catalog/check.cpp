/*
 * Runs the installer's catalog verification for the `check` command and reports on it. runCheck
 * verifies the catalog through loadCatalog, asks selectProfiles which certificates each profile
 * would install, and lets profilesUsable decide acceptance. Only an accepted catalog is summarised
 * by summarise and scanned by findWarnings for ends inside the warning window. The same
 * CheckReport then goes out as JSON, or as text through printText when accepted.
 */
#include "check.hpp"

#include <set>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "record/json_write.hpp"
#include "reports.hpp"
#include "selection_verdict.hpp"
#include "tool.hpp"

namespace vexa::tool {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

std::int64_t daysBetween(const Time& from, const Time& to) {
    const std::int64_t seconds = to.unixSeconds - from.unixSeconds;
    // Rounds toward the earlier whole day in both directions: 86399 seconds ahead gives 0, while 1
    // second past gives -((1 + 86399) / 86400) = -1, so anything already ended shows a negative
    // count.
    return seconds >= 0 ? seconds / secondsPerDay : -((-seconds + secondsPerDay - 1) / secondsPerDay);
}

// Flattens a verified catalog into the report's form, taking each certificate's subject common
// name and validity period from its parsed form and keeping the catalog's order.
CheckedCatalog summarise(const VerifiedCatalog& catalog) {
    CheckedCatalog summary{.SHA256 = catalog.SHA256,
                           .Authority = catalog.Authority,
                           .ID = catalog.ID,
                           .Version = catalog.Version,
                           .IssuedAt = catalog.IssuedAt.inUTC(),
                           .ExpiresAt = catalog.ExpiresAt.inUTC(),
                           .Certificates = {}};
    for (const Certificate& c : catalog.Certificates) {
        summary.Certificates.push_back({.ID = c.ID,
                                        .SHA256 = c.SHA256,
                                        .Role = c.Role,
                                        .IssuerID = c.IssuerID,
                                        .Profiles = c.Profiles,
                                        .Lifecycle = c.Lifecycle,
                                        .CleanupAllowed = c.CleanupAllowed,
                                        .Subject = c.Parsed->subjectCommonName(),
                                        .NotBefore = c.Parsed->notBefore(),
                                        .NotAfter = c.Parsed->notAfter()});
    }
    return summary;
}

// The catalog's end, and the end of every certificate an installer selects
// (the active ones and their chains), when it lies within the window.
std::vector<CheckWarning> findWarnings(const VerifiedCatalog& catalog, const std::vector<ProfileOutcome>& profiles,
                                       const Time& now, std::int64_t days) {
    std::vector<CheckWarning> warnings;
    // With the default 30 days the horizon is now plus 2592000 seconds; items already past `now`
    // also fall before it and are reported with a negative DaysLeft.
    const Time horizon = now.addSeconds(days * secondsPerDay);
    if (before(catalog.ExpiresAt, horizon)) {
        warnings.push_back({.Kind = std::string(warnCatalogExpires),
                            .ID = {},
                            .Ends = catalog.ExpiresAt.inUTC(),
                            .DaysLeft = daysBetween(now, catalog.ExpiresAt)});
    }
    // The union of every profile's selected ids; a certificate that no profile selects is never
    // warned about, however soon it ends.
    std::set<std::string, std::less<>> chosen;
    for (const ProfileOutcome& p : profiles) chosen.insert(p.ids.begin(), p.ids.end());
    for (const Certificate& c : catalog.Certificates) {
        if (!chosen.contains(c.ID) || !before(c.Parsed->notAfter(), horizon)) continue;
        warnings.push_back({.Kind = std::string(warnCertificateExpires),
                            .ID = c.ID,
                            .Ends = c.Parsed->notAfter(),
                            .DaysLeft = daysBetween(now, c.Parsed->notAfter())});
    }
    return warnings;
}

void printText(const CheckReport& report, std::ostream& out) {
    // Only reached for an accepted report, which means verification succeeded and summarise set
    // Catalog.
    const CheckedCatalog& c = *report.Catalog;
    out << report.Status << ": " << report.CatalogPath << "\n";
    out << "  catalog " << c.ID << " version " << c.Version << "\n";
    out << "  sha256 " << c.SHA256 << " (" << c.Authority << ")\n";
    out << "  valid " << formatUTC(c.IssuedAt) << " to " << formatUTC(c.ExpiresAt) << "\n";
    for (const CheckedProfile& p : report.Profiles) {
        out << "  profile " << p.Profile << ": ";
        // An empty or refused profile prints just its status, with no certificate list.
        if (p.Status != "usable") {
            out << p.Status << "\n";
            continue;
        }
        out << p.Certificates.size() << " certificate(s):";
        for (const std::string& id : p.Certificates) out << " " << id;
        out << "\n";
    }
    for (const CheckWarning& w : report.Warnings) {
        // findWarnings leaves ID empty only for the catalog's own expiry, so an empty ID is worded
        // as the catalog.
        out << "warning: " << (w.ID.empty() ? "the catalog" : "certificate " + quoteJson(w.ID)) << " ends at "
            << formatUTC(w.Ends) << " (" << w.DaysLeft << " day(s) left, within " << report.WarnDays << ")\n";
    }
}

}  // namespace

int runCheck(const CheckOptions& options, const Time& now, std::ostream& out, std::ostream& err) {
    CheckReport report;
    report.ToolVersion = std::string(installerVersion());
    report.CheckedAt = now.inUTC();
    report.WarnDays = options.warnDays;
    auto path = absolutePath(options.catalog);
    // If the path cannot be made absolute, the report and the verification both use the path as
    // given.
    report.CatalogPath = path ? *path : options.catalog;

    // The installer's options are made absolute before verification; so are these.
    std::string signature = options.signature;
    if (!signature.empty()) {
        // An empty signature is left empty, and a path that cannot be resolved is passed on
        // unchanged.
        if (auto absolute = absolutePath(signature)) signature = *absolute;
    }
    auto verified = loadCatalog(report.CatalogPath, options.pin, signature, options.publicKey, now);
    // Tests false on failure: it takes the load error, or profilesUsable's verdict once loading
    // succeeded.
    Status refused;
    std::vector<ProfileOutcome> profiles;
    if (!verified) {
        refused = fail(verified.error());
    } else {
        profiles = selectProfiles(*verified);
        refused = profilesUsable(profiles);
    }
    // Empty when the catalog failed to load, so a load refusal reports no profiles.
    for (const ProfileOutcome& p : profiles) {
        report.Profiles.push_back({.Profile = p.profile,
                                   .Status = p.usable()  ? "usable"
                                             : p.empty() ? "empty"
                                                         : "refused",
                                   .Certificates = p.ids,
                                   .Error = p.error});
    }
    if (verified) report.Catalog = summarise(*verified);

    // Starts at failure and is lowered only on acceptance: exitOk with no warnings, exitWarnings
    // otherwise.
    int status = exitFailed;
    if (!refused) {
        report.Status = std::string(checkRefused);
        report.Error = refused.error().text();
        err << programName << ": " << report.CatalogPath << ": " << report.Error << "\n";
    } else {
        // Reached only when accepted, so `verified` is known to hold a catalog here.
        report.Warnings = findWarnings(*verified, profiles, now, options.warnDays);
        report.Status = std::string(report.Warnings.empty() ? checkAccepted : checkAcceptedWithWarnings);
        status = report.Warnings.empty() ? exitOk : exitWarnings;
    }
    // JSON is written whether or not the catalog was refused; text only on acceptance, since a
    // refusal has already gone to err as one line.
    if (options.json) {
        out << encodeJson(report) << "\n";
    } else if (refused) {
        printText(report, out);
    }
    return status;
}

}  // namespace vexa::tool
