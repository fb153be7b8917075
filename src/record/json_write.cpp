/*
 * Turns text into JSON string literals for the writer's templates, and adds the small pieces they
 * share: line breaks with indent, integers and times. appendQuoted walks the text once, copying
 * runs of plain bytes whole and otherwise measuring one UTF-8 sequence with utf8SequenceLength: a
 * length of 0 puts in the replacement bytes, a length of 1 goes through appendEscapedASCII, U+2028
 * and U+2029 become escapes, and longer sequences pass through. quoteJson runs appendQuoted on a
 * fresh string.
 */
#include "record/json_write.hpp"

#include "base/utf8.hpp"

namespace vexa {
namespace {

// The UTF-8 bytes of U+FFFD, written unescaped in place of each byte that starts no well-formed
// sequence.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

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
    // Unsigned, so the comparison and the shift see a value from 0 to 255.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
        return;
    }
    out += c;
}

// A byte that stands for itself inside a JSON string as written here:
// printable ASCII (DEL included) other than the escaped '"', '\\', '<', '>'
// and '&'.
constexpr bool plainByte(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

std::string quoteJson(std::string_view text) {
    std::string out;
    json_write_detail::appendQuoted(out, text);
    return out;
}

namespace json_write_detail {

void appendQuoted(std::string& out, std::string_view text) {
    // Enough for the quotes and the text unescaped; escapes grow it past this.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of plain bytes, nearly all of every receipt, go in whole.
        std::size_t plain = i;
        while (plain < text.size() && plainByte(text[plain])) ++plain;
        if (plain != i) {
            out += text.substr(i, plain - i);
            i = plain;
            continue;
        }
        // Here the byte is a control, an escaped character, non-ASCII or malformed.
        const std::string_view rest = text.substr(i);
        const std::size_t length = utf8SequenceLength(rest);
        if (length == 0) {
            out += replacementCharacter;
            // Only one byte is skipped, so the bytes after a bad lead byte are measured again on
            // their own.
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

// A depth of 2 gives a line feed and four spaces.
void appendLineBreak(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
}

void appendInteger(std::string& out, std::int64_t value) { out += std::to_string(value); }

// The time goes out as the quoted text of formatUTC.
void appendTime(std::string& out, const Time& time) { appendQuoted(out, formatUTC(time)); }

}  // namespace json_write_detail
}  // namespace vexa
