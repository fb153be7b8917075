/*
 * Runs one probe: verifies the catalog, checks that the profile selects from it, reads the system
 * trust store as the reference, collects every consumer's stores over the chosen homes, builds the
 * report and prints it as JSON or a table. runProbe wraps probeAndReport so that metrics are
 * written whether or not the probe ran: the optional report stays empty when a step fails, and the
 * metrics then count the run as failed. The exit status comes only from probeAndReport.
 */
#include "probe/run.hpp"

#include <pwd.h>

#include <algorithm>
#include <optional>

#include "base/path.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "catalog/selection.hpp"
#include "probe/probe_metrics.hpp"
#include "probe/textfile.hpp"
#include "record/json_write.hpp"

namespace vexa::probe {
namespace {

// Whether an account's shell lets it log in.
bool loginShell(std::string_view shell) {
    // For example, "/usr/sbin/nologin" and "/bin/false" are refused, as is an empty shell, while
    // "/bin/bash" is kept.
    return !shell.empty() && !shell.ends_with("/nologin") && !shell.ends_with("/false");
}

// The homes probed: the caller's, each --home, and with --all-users the home
// of every account with a login shell; each once, in that order.
std::vector<std::string> homesToProbe(const ProbeOptions& options,
                                      const std::function<std::string(std::string_view)>& getenv) {
    std::vector<std::string> homes;
    const auto add = [&homes](const std::string& home) {
        // Empty homes, such as an unset HOME, and relative ones are dropped; paths are compared
        // after cleanPath, so two spellings it maps to one path are probed once.
        if (home.empty() || home.front() != '/') return;
        const std::string clean = cleanPath(home);
        if (std::find(homes.begin(), homes.end(), clean) == homes.end()) homes.push_back(clean);
    };
    add(getenv("HOME"));
    for (const std::string& home : options.homes) add(home);
    if (options.allUsers) {
        ::setpwent();
        while (const passwd* pw = ::getpwent()) {
            if (loginShell(pw->pw_shell != nullptr ? pw->pw_shell : "") && pw->pw_dir != nullptr) add(pw->pw_dir);
        }
        ::endpwent();
    }
    return homes;
}

// Probes and reports; `made` keeps the report when the probe ran.
int probeAndReport(const ProbeOptions& options, const std::function<std::string(std::string_view)>& getenv,
                   std::ostream& out, std::ostream& err, std::optional<ConsumerTrustReport>& made) {
    // This time checks the catalog; the report's observed time comes from a second call to now().
    const Time checkedAt = now();
    auto catalog = loadCatalog(options.catalog, options.pin, options.signature, options.publicKey, checkedAt);
    if (!catalog) {
        err << programName << ": " << catalog.error().text() << "\n";
        return exitCannotRun;
    }
    // The selection only gates the run; its result is not used afterwards.
    if (auto usable = selected(*catalog, options.profile); !usable) {
        err << programName << ": " << usable.error().text() << "\n";
        return exitCannotRun;
    }
    auto reference = readReference();
    if (!reference) {
        err << programName << ": the system trust store cannot be read: " << reference.error().text() << "\n";
        return exitCannotRun;
    }
    ProbeContext context{.asked = {},
                         .reference = &*reference,
                         .homes = homesToProbe(options, getenv),
                         .keystorePassword = options.keystorePassword,
                         .getenv = getenv};
    // Every catalog certificate is asked about, in catalog order.
    for (const Certificate& c : catalog->Certificates) context.asked.push_back({.SHA256 = c.SHA256, .DER = c.DER});
    std::vector<ConsumerStore> stores;
    // Stores are appended consumer by consumer, in the order of `consumers`; this order sets the
    // table's store numbers and each certificate's verdict order.
    for (const Consumer& consumer : consumers) {
        std::vector<ConsumerStore> found = consumer.find(context);
        stores.insert(stores.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    // The report is placed in `made` before printing, so runProbe can write metrics from it.
    const ConsumerTrustReport& report =
        made.emplace(buildReport(*catalog, options.profile, *reference, stores, now().inUTC()));
    if (options.json) {
        out << encodeJson(report) << "\n";
    } else {
        printTable(report, out);
    }
    // Findings of any kind, not_following included, give the findings status.
    return report.Findings.empty() ? exitNoFinding : exitFindings;
}

}  // namespace

int runProbe(const ProbeOptions& options, const std::function<std::string(std::string_view)>& getenv, std::ostream& out,
             std::ostream& err) {
    std::optional<ConsumerTrustReport> report;
    const int status = probeAndReport(options, getenv, out, err, report);
    // The metrics say what the report said; a directory that cannot take
    // them is told on standard error and changes neither the report nor the
    // exit status.
    if (!options.metricsDir.empty()) {
        // With no report, a null pointer makes the metrics count this run as failed at the current
        // time.
        const std::string text = probeMetricsText(report ? &*report : nullptr, now());
        // A failed write is only reported on `err`; `status` is returned unchanged.
        if (Status written = writeTextfile(options.metricsDir, probeMetricsFile, text); !written) {
            err << programName << ": metrics not written: " << written.error().text() << "\n";
        }
    }
    return status;
}

}  // namespace vexa::probe
