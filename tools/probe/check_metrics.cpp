#include "probe/check_metrics.hpp"

#include <algorithm>
#include <vector>

#include "base/path.hpp"
#include "catalog/input.hpp"
#include "catalog/selection.hpp"
#include "probe/probe.hpp"
#include "probe/textfile.hpp"
#include "record/json_read.hpp"

namespace vexa::probe {
namespace {

// A receipt is read up to this size; one for the largest catalog is far smaller.
constexpr std::int64_t receiptBound = 16LL << 20;

// The labels that name a catalog certificate in every series about it.
std::vector<Label> certificateLabels(const Certificate& c) {
    return {{"id", c.ID}, {"role", std::string(c.Role.text())}, {"lifecycle", std::string(c.Lifecycle.text())}};
}

// The receipt's observation of a catalog certificate, or nullptr.
const CertificateObservation* observationOf(const Receipt& receipt, const Certificate& c) {
    if (!receipt.Certificates) return nullptr;
    const auto& list = *receipt.Certificates;
    auto it = std::find_if(list.begin(), list.end(),
                           [&c](const CertificateObservation& o) { return o.ID == c.ID && o.SHA256 == c.SHA256; });
    return it == list.end() ? nullptr : &*it;
}

// Whether the store disagrees with what the catalog asks of it for the
// checked profile: a certificate the profile needs (an active one of the
// profile or an issuer above it) is absent, or a retired one that the
// catalog lets cleanup remove is still there as the installer added it.
// These are what `install` and `cleanup` would change.
bool drifted(const Certificate& c, const CertificateObservation& seen, bool needed) {
    if (needed) return !seen.Present;
    return c.Lifecycle == Lifecycle::retired && c.CleanupAllowed && seen.Present && seen.Managed;
}

bool succeeded(const std::optional<Receipt>& receipt) { return receipt && receipt->Status == ReceiptStatus::verified; }

void catalogSeries(Textfile& file, const Receipt& receipt, const VerifiedCatalog& catalog) {
    file.gauge("vexa_trust_catalog_info", "The catalog the last check verified: its id, version and SHA-256 pin.");
    file.sample("vexa_trust_catalog_info",
                {{"id", catalog.ID}, {"version", std::to_string(catalog.Version)}, {"sha256", catalog.SHA256}}, 1);
    file.gauge("vexa_trust_catalog_expires_at_seconds", "When the catalog expires, in seconds since the epoch.");
    file.sample("vexa_trust_catalog_expires_at_seconds", {}, catalog.ExpiresAt);

    std::vector<const Certificate*> needed;
    if (auto chosen = selected(catalog, receipt.Profile.value())) needed = std::move(*chosen);
    const auto isNeeded = [&needed](const Certificate& c) {
        return std::find(needed.begin(), needed.end(), &c) != needed.end();
    };

    file.gauge("vexa_trust_certificate_not_after_seconds",
               "End of validity of the catalog certificate, in seconds since the epoch.");
    for (const Certificate& c : catalog.Certificates) {
        if (c.Parsed) {
            file.sample("vexa_trust_certificate_not_after_seconds", certificateLabels(c), c.Parsed->notAfter());
        }
    }
    if (!receipt.Certificates || receipt.Certificates->empty()) return;
    file.gauge("vexa_trust_certificate_present",
               "Whether the system trust store held the catalog certificate (1) or not (0) at the last check.");
    for (const Certificate& c : catalog.Certificates) {
        if (const auto* seen = observationOf(receipt, c)) {
            file.sample("vexa_trust_certificate_present", certificateLabels(c), seen->Present ? 1 : 0);
        }
    }
    file.gauge("vexa_trust_certificate_installer_managed",
               "Whether the installer's ledger records the certificate as added by the installer (1) or not (0).");
    for (const Certificate& c : catalog.Certificates) {
        if (const auto* seen = observationOf(receipt, c)) {
            file.sample("vexa_trust_certificate_installer_managed", certificateLabels(c), seen->Managed ? 1 : 0);
        }
    }
    file.gauge("vexa_trust_certificate_drifted",
               "Whether the store differs from the catalog for this certificate (1): needed by the checked profile "
               "but absent, or retired with cleanup allowed but still present as the installer added it.");
    for (const Certificate& c : catalog.Certificates) {
        if (const auto* seen = observationOf(receipt, c)) {
            file.sample("vexa_trust_certificate_drifted", certificateLabels(c), drifted(c, *seen, isNeeded(c)) ? 1 : 0);
        }
    }
}

}  // namespace

std::string checkMetricsText(const std::optional<Receipt>& receipt, const VerifiedCatalog* catalog,
                             const Time& writtenAt) {
    Textfile file;
    file.gauge("vexa_trust_check_success", "Whether the last check of the catalog against the trust store passed.");
    file.sample("vexa_trust_check_success", {}, succeeded(receipt) ? 1 : 0);
    file.gauge("vexa_trust_check_timestamp_seconds", "When the last check ran, in seconds since the epoch.");
    file.sample("vexa_trust_check_timestamp_seconds", {}, receipt ? receipt->At.inUTC() : writtenAt.inUTC());
    if (receipt && catalog != nullptr) catalogSeries(file, *receipt, *catalog);
    return file.text();
}

int runCheckMetrics(const CheckMetricsOptions& options, std::ostream& out, std::ostream& err) {
    const Time writtenAt = now();
    std::optional<Receipt> receipt;
    if (auto bytes = readRegular(options.receipt, receiptBound); !bytes) {
        err << programName << ": the check's receipt cannot be read: " << bytes.error().text() << "\n";
    } else {
        Receipt decoded;
        if (Status ok = decodeClosed(asText(*bytes), decoded); !ok) {
            err << programName << ": " << options.receipt << ": " << ok.error().text() << "\n";
        } else if (decoded.Schema != receiptSchema ||
                   (decoded.Command != Command::verify && decoded.Command != Command::status)) {
            err << programName << ": " << options.receipt << ": not the receipt of a verify or status run\n";
        } else {
            receipt = std::move(decoded);
        }
    }
    // The receipt names the catalog's digest only once the check verified
    // the catalog against its pin; that digest binds the catalog read here
    // to the one checked.
    std::optional<VerifiedCatalog> catalog;
    if (receipt && !receipt->CatalogSHA256.empty()) {
        auto loaded = loadCatalog(options.catalog, receipt->CatalogSHA256, "", "", receipt->At);
        if (loaded) {
            catalog = std::move(*loaded);
        } else {
            err << programName << ": the checked catalog cannot be read: " << loaded.error().text() << "\n";
        }
    }
    const std::string text = checkMetricsText(receipt, catalog ? &*catalog : nullptr, writtenAt);
    if (Status written = writeTextfile(options.metricsDir, checkMetricsFile, text); !written) {
        err << programName << ": metrics not written: " << written.error().text() << "\n";
        return exitCannotRun;
    }
    out << programName << ": metrics written: " << joinPath(options.metricsDir, checkMetricsFile) << "\n";
    return exitNoFinding;
}

}  // namespace vexa::probe
