/*
 * Builds JSON output pieces into a caller's string. Strings are scanned by well-formed UTF-8
 * sequence: a byte that starts none becomes U+FFFD, ASCII goes through a per-character escaper,
 * U+2028 and U+2029 are escaped, and other sequences are copied; times are formatted as UTC text
 * and quoted the same way.
 */
#include "core/json_write.hpp"

namespace vexa {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts `s`, or 0 when its
// first byte does not start one (the byte ranges of Unicode's Table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t wellFormedLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // This is the second byte's range; the leads E0, ED, F0 and F4 narrow it to shut out overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte uses the narrowed range: ED A0 80 fails since A0 exceeds 9F, as it
    // would encode U+D800. A sequence cut short by the end of the text also fails.
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void appendEscapedASCII(std::string& out, char c) {
    constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '<': out += "\\u003c"; return;
        case '>': out += "\\u003e"; return;
        case '&': out += "\\u0026"; return;
        default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
        return;
    }
    out += c;
}

}  // namespace

std::string quoteJson(std::string_view text) {
    std::string out;
    json_write_detail::appendQuoted(out, text);
    return out;
}

namespace json_write_detail {

void appendQuoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const std::size_t length = wellFormedLength(rest);
        // An invalid byte is replaced and skipped alone: C3 41 gives U+FFFD followed by A.
        if (length == 0) {
            out += replacementCharacter;
            i += 1;
        } else if (length == 1) {
            appendEscapedASCII(out, rest[0]);
            i += 1;
        } else if (rest.starts_with("\xE2\x80\xA8")) {
            out += "\\u2028";
            i += length;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            out += "\\u2029";
            i += length;
        } else {
            out += rest.substr(0, length);
            i += length;
        }
    }
    out += '"';
}

void appendLineBreak(std::string& out, std::size_t depth) {
    out += '\n';
    // Two spaces per nesting level.
    out.append(2 * depth, ' ');
}

void appendInteger(std::string& out, std::int64_t value) { out += std::to_string(value); }

void appendTime(std::string& out, const Time& time) { appendQuoted(out, formatUTC(time)); }

}  // namespace json_write_detail
}  // namespace vexa
