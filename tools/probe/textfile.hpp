// Metrics in the Prometheus text format, as the node exporter's textfile
// collector reads them (*.prom files in its directory), and the one way they
// are written: a proven directory, a temporary file renamed over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vexa::probe {

// One label of a sample: its name and value (escaped when written).
using Label = std::pair<std::string_view, std::string>;

// The text of one file: families, each announced once with its HELP and
// TYPE lines, followed by its samples.
class Textfile {
public:
    // Starts a family of gauges.
    void gauge(std::string_view name, std::string_view help);
    void sample(std::string_view name, const std::vector<Label>& labels, std::int64_t value);
    // A time as seconds since the epoch, with its fraction when it has one.
    void sample(std::string_view name, const std::vector<Label>& labels, const Time& value);
    const std::string& text() const noexcept { return text_; }

private:
    void line(std::string_view name, const std::vector<Label>& labels, std::string_view value);
    std::string text_;
};

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped.
std::string escapeLabelValue(std::string_view value);

// Seconds since the epoch of `t`: "1767225600" or "1767225600.25".
std::string epochSeconds(const Time& t);

// Writes `text` as `fileName` into the metrics directory `directory`
// (proven by metricsDirectory), mode 0644 so that the exporter's own
// account can read it, through a temporary file renamed into place: the
// exporter sees the old file or the complete new one.
Status writeTextfile(std::string_view directory, std::string_view fileName, std::string_view text);

}  // namespace vexa::probe
