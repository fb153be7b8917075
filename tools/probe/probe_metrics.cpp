/*
 * Renders the last consumer trust probe as a metrics text through Textfile. A success gauge and a
 * timestamp are written always. When a report exists, finding counts per consumer and kind and
 * store counts per consumer and state follow.
 */
#include "probe/probe_metrics.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "probe/textfile.hpp"

namespace vexa::probe {
namespace {

// Every consumer gets one sample per kind here, zeros included; counted kinds outside this list
// are never written.
constexpr std::array<std::string_view, 3> findingKinds{findingStale, findingLagging, findingNotFollowing};

// The consumer table's names, then any other name the report uses.
std::vector<std::string> consumerNames(const ConsumerTrustReport& report) {
    // The consumer table comes first, so its rows keep a fixed order; other names follow in
    // first-seen order, with duplicates dropped by a linear search.
    std::vector<std::string> names;
    const auto add = [&names](std::string_view name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    for (const Consumer& consumer : consumers) add(consumer.name);
    for (const ReportStore& store : report.Stores) add(store.Consumer);
    for (const ReportFinding& finding : report.Findings) add(finding.Consumer);
    return names;
}

}  // namespace

std::string probeMetricsText(const ConsumerTrustReport* report, const Time& at) {
    Textfile file;
    file.gauge("vexa_trust_probe_success", "Whether the last consumer trust probe ran (1) or could not run (0).");
    // A null report means the probe could not run: success is 0 and the timestamp comes from `at`
    // instead of ObservedAt.
    file.sample("vexa_trust_probe_success", {}, report != nullptr ? 1 : 0);
    file.gauge("vexa_trust_probe_timestamp_seconds",
               "When the last consumer trust probe ran, in seconds since the epoch.");
    file.sample("vexa_trust_probe_timestamp_seconds", {}, report != nullptr ? report->ObservedAt.inUTC() : at.inUTC());
    if (report == nullptr) return file.text();

    const std::vector<std::string> names = consumerNames(*report);
    std::map<std::pair<std::string, std::string>, std::int64_t> findings;
    for (const ReportFinding& finding : report->Findings) ++findings[{finding.Consumer, finding.Kind}];
    file.gauge("vexa_trust_probe_findings",
               "Findings of the last probe by consumer and kind: stale (a consumer trusts what the system store "
               "dropped), lagging (it does not yet trust a root the system store holds), not_following.");
    // With the table's seven consumers and three kinds, at least 21 samples are written.
    for (const std::string& consumer : names) {
        for (const std::string_view kind : findingKinds) {
            const auto it = findings.find({consumer, std::string(kind)});
            file.sample("vexa_trust_probe_findings", {{"consumer", consumer}, {"kind", std::string(kind)}},
                        it == findings.end() ? 0 : it->second);
        }
    }
    std::map<std::pair<std::string, std::string>, std::int64_t> stores;
    for (const ReportStore& store : report->Stores) ++stores[{store.Consumer, store.State}];
    file.gauge("vexa_trust_probe_stores",
               "Consumer stores the last probe found, by consumer and state (read, "
               "in_use, unreadable).");
    // Unlike findings, only pairs that occur are written, in map order, sorted by consumer and
    // then state.
    for (const auto& [key, count] : stores) {
        file.sample("vexa_trust_probe_stores", {{"consumer", key.first}, {"state", key.second}}, count);
    }
    return file.text();
}

}  // namespace vexa::probe
