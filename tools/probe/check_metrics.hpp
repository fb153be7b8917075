// The daily check's metrics: the receipt of a `verify` run turned into the
// node exporter's textfile, with the catalog that run verified. The check
// itself stays the installer's; this only reads its receipt.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "record/shared_records.hpp"

namespace vexa::probe {

// The file the check's metrics are written to.
inline constexpr std::string_view checkMetricsFile = "vexa_certificate_check.prom";

struct CheckMetricsOptions {
    std::string receipt;     // the receipt the check wrote
    std::string catalog;     // the catalog it checked
    std::string metricsDir;  // the exporter's textfile directory
};

// The check's metrics. `receipt` is nullopt when the check left no receipt
// that could be read: the check then counts as failed at `writtenAt`.
// `catalog` is the checked catalog, verified against the digest the receipt
// names, or nullptr when it is not known; without it only the check's
// outcome and time are given.
std::string checkMetricsText(const std::optional<Receipt>& receipt, const VerifiedCatalog* catalog,
                             const Time& writtenAt);

// Reads the receipt and the catalog, writes the check's metrics. What could
// not be read goes to `err` and the metrics say so; the return is 0 when the
// file was written, 1 when it was not (the reason on `err`).
int runCheckMetrics(const CheckMetricsOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vexa::probe
