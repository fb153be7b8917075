/*
 * Builds metrics text in the Prometheus text format and writes it to the metrics directory. A
 * caller starts each family with gauge, which writes its HELP and TYPE lines, and then adds its
 * samples. Both sample overloads format the value and pass it to line, which appends
 * `name{label="value",...} value` with the label values escaped. writeTextfile hands the finished
 * text to the proven metrics directory's replace with mode 0644.
 */
#include "probe/textfile.hpp"

#include "base/bytes.hpp"
#include "state/custody.hpp"

namespace vexa::probe {

void Textfile::gauge(std::string_view name, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += " gauge\n";
}

void Textfile::sample(std::string_view name, const std::vector<Label>& labels, std::int64_t value) {
    line(name, labels, std::to_string(value));
}

void Textfile::sample(std::string_view name, const std::vector<Label>& labels, const Time& value) {
    line(name, labels, epochSeconds(value));
}

// Without labels no braces are written, e.g. "name 3".
void Textfile::line(std::string_view name, const std::vector<Label>& labels, std::string_view value) {
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first;
            text_ += "=\"";
            text_ += escapeLabelValue(labels[i].second);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}

// Only these three characters are escaped; every other byte passes through unchanged.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string epochSeconds(const Time& t) {
    std::string text = std::to_string(t.unixSeconds);
    if (t.nanos == 0) return text;
    std::string fraction = std::to_string(t.nanos);
    // Nanoseconds are left-padded to nine digits, then trailing zeros dropped: nanos 250000000
    // gives "25", so 1767225600 becomes "1767225600.25"; nanos 5 gives "000000005".
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

Status writeTextfile(std::string_view directory, std::string_view fileName, std::string_view text) {
    auto dir = metricsDirectory(directory);
    // If the directory fails metricsDirectory's checks, nothing is written and its error is
    // returned.
    if (!dir) return fail(dir.error());
    constexpr mode_t readableByAll = 0644;
    return dir->replace(fileName, asBytes(text), readableByAll);
}

}  // namespace vexa::probe
