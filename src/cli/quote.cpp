/*
 * Quotes text for option messages by walking it one UTF-8 sequence at a time: quotes and
 * backslashes get a backslash, visible characters are copied, and everything else is escaped by
 * name or in hexadecimal. Above ASCII, visibility is decided by a binary search in a sorted table
 * of invisible ranges.
 */
#include "cli/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace vexa::cli {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

struct Range {
    char32_t first;
    char32_t last;
};

// Code points above U+007F that are not shown as they are: C1 controls and
// NBSP, space and line/paragraph separators, format characters, surrogates,
// private use. Sorted, disjoint.
constexpr std::array<Range, 27> invisible{{
    {0x0080, 0x00a0},   {0x00ad, 0x00ad},     {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},     {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},
    {0x2000, 0x200f},   {0x2028, 0x202f},     {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
    {0xd800, 0xf8ff},   {0xfeff, 0xfeff},     {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},   {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
    {0xf0000, 0xffffd}, {0x100000, 0x10fffd},
}};

bool visible(char32_t c) {
    // Within ASCII only 0x20 through 0x7e count as visible, so DEL and the controls are escaped.
    if (c < 0x80) return c >= 0x20 && c < 0x7f;
    // upper_bound finds the first range starting above c, so only the range before it can hold c:
    // for 0x00ad that is {0x00ad, 0x00ad}, and c is not past its last, so it is invisible.
    const auto it =
        std::upper_bound(invisible.begin(), invisible.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
    return it == invisible.begin() || c > std::prev(it)->last;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes that
// starts `s` (see utf8SequenceLength).
char32_t codePoint(std::string_view s, std::size_t length) {
    static constexpr std::uint8_t leadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t c = static_cast<std::uint8_t>(s[0]) & leadBits[length];
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<std::uint8_t>(s[i]) & 0x3fu);
    return c;
}

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xfu];
}

void appendEscaped(std::string& out, char32_t c) {
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    // The hex width follows the value: two digits below 0x80, four up to 0xFFFF, eight above.
    if (c < 0x80) {
        out += "\\x";
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
    } else {
        out += "\\U";
        appendHex(out, c, 8);
    }
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t len = utf8SequenceLength(text);
        // A byte that starts no valid sequence is escaped alone, and scanning resumes at the very
        // next byte.
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<std::uint8_t>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = codePoint(text, len);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (visible(c)) {
            // The original bytes are copied, not re-encoded from the code point.
            out.append(text.substr(0, len));
        } else {
            appendEscaped(out, c);
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

}  // namespace vexa::cli
