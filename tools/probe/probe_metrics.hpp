// The probe's own metrics for the node exporter's textfile collector: its
// findings counted per consumer and kind, and its stores per consumer and
// state. Paths and accounts stay in the report: they are no labels.
#pragma once

#include <string>
#include <string_view>

#include "base/time.hpp"
#include "probe/report.hpp"

namespace vexa::probe {

// The file the probe's metrics are written to.
inline constexpr std::string_view probeMetricsFile = "vexa_certificate_probe.prom";

// The metrics of a probe run: `report` is nullptr when the probe could not
// run (it then counts as failed at `at`). Every consumer of the table and
// every finding kind gets its count, zero included, so that a consumer that
// stops lagging shows 0 rather than vanishing.
std::string probeMetricsText(const ConsumerTrustReport* report, const Time& at);

}  // namespace vexa::probe
