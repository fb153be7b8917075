#include "crypto/pem.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace vexa {
namespace {

constexpr std::string_view beginMarker = "-----BEGIN ";
constexpr std::string_view endMarker = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t lineLength = 64;

// What each input byte is inside a body: a base64 digit (its value, 0 to
// 63), a separator (the white space a body line may hold, and the line feed
// between lines), the padding "=", or anything else.
constexpr std::uint8_t separator = 64;
constexpr std::uint8_t padding = 65;
constexpr std::uint8_t invalid = 255;

constexpr std::array<std::uint8_t, 256> bodyBytes = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    for (const char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = separator;
    table['='] = padding;
    return table;
}();

// White space that may end a framing line or sit inside a body line.
bool isLineSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) noexcept {
    while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The line that starts at `pos`, without its line feed; `next` is where the
// following line starts (the end of input after the last line).
std::string_view lineAt(std::string_view input, std::size_t pos, std::size_t& next) noexcept {
    const std::size_t feed = input.find('\n', pos);
    if (feed == std::string_view::npos) {
        next = input.size();
        return input.substr(pos);
    }
    next = feed + 1;
    return input.substr(pos, feed - pos);
}

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ],
// labelchar = %x21-2C / %x2E-7E.
bool isLabelChar(char c) noexcept { return c >= 0x21 && c <= 0x7E && c != '-'; }

bool validLabel(std::string_view label) noexcept {
    bool separatorAllowed = false;
    for (char c : label) {
        if (isLabelChar(c)) {
            separatorAllowed = true;
        } else if ((c == '-' || c == ' ') && separatorAllowed) {
            separatorAllowed = false;
        } else {
            return false;
        }
    }
    return label.empty() || isLabelChar(label.back());
}

// The label of a "<marker><label>-----" line, or nullopt.
std::optional<std::string_view> framedLabel(std::string_view line, std::string_view marker) noexcept {
    line = trimRight(line);
    if (line.size() < marker.size() + dashes.size() || !line.starts_with(marker) || !line.ends_with(dashes)) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(marker.size(), line.size() - marker.size() - dashes.size());
    if (!validLabel(label)) return std::nullopt;
    return label;
}

// Decodes a block's body, the text between its begin line (or headers) and
// its end line, into `out`, which holds at least body.size() / 4 * 3 bytes;
// returns the number of bytes written. Separators are skipped wherever they
// stand; what remains must be strict padded base64: whole quadruples, "="
// only at the very end, unused bits zero, so every byte string has exactly
// one accepted text.
std::optional<std::size_t> decodeBody(std::string_view body, std::uint8_t* out) noexcept {
    const auto value = [](char c) -> unsigned { return bodyBytes[static_cast<unsigned char>(c)]; };
    const auto put = [&out](std::uint32_t bits, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) *out++ = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
    };
    const std::uint8_t* const start = out;
    const char* in = body.data();
    const char* const end = in + body.size();
    for (;;) {
        // The run of a line: four digits at a time while there is no separator.
        while (end - in >= 4) {
            const unsigned a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
            if ((a | b | c | d) >= separator) break;
            put(a << 18 | b << 12 | c << 6 | d, 3);
            in += 4;
        }
        // Otherwise the next quadruple is gathered across separators; it may
        // be the padded last one.
        std::array<unsigned, 4> quad{};
        std::size_t have = 0;
        while (have < quad.size() && in != end) {
            const unsigned v = value(*in++);
            if (v != separator) quad[have++] = v;
        }
        if (have == 0) return static_cast<std::size_t>(out - start);
        if (have < quad.size()) return std::nullopt;
        const std::size_t padded = quad[3] != padding ? 0 : quad[2] != padding ? 1 : 2;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < quad.size(); ++k) {
            const unsigned v = k < quad.size() - padded ? quad[k] : 0;
            if (v >= separator) return std::nullopt;
            bits = bits << 6 | v;
        }
        if ((padded == 1 && (bits & 0xFF) != 0) || (padded == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
        put(bits, 3 - padded);
        if (padded != 0) {
            // Nothing but separators may follow the padding.
            for (; in != end; ++in) {
                if (value(*in) != separator) return std::nullopt;
            }
        }
    }
}

// Skips RFC 1421 headers when the first line after the begin line is one.
// Returns where the body starts, or nullopt when the blank line is missing.
// A framing line ends the headers as malformed (labels may hold ':'), so a
// failed block is never scanned past the next begin line.
std::optional<std::size_t> skipHeaders(std::string_view input, std::size_t pos) {
    std::size_t next = 0;
    if (pos >= input.size() || lineAt(input, pos, next).find(':') == std::string_view::npos) return pos;
    while (pos < input.size()) {
        const std::string_view line = trimRight(lineAt(input, pos, next));
        pos = next;
        if (line.empty()) return pos;
        if (line.starts_with(dashes)) return std::nullopt;
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (!continuation && line.find(':') == std::string_view::npos) return std::nullopt;
    }
    return std::nullopt;
}

// The block whose begin line (with `label`) ends right before `pos`.
std::optional<PemView> parseBlock(std::string_view input, std::string_view label, std::size_t pos, Bytes& buffer) {
    const std::optional<std::size_t> body = skipHeaders(input, pos);
    if (!body) return std::nullopt;
    // The first line starting with the end marker ends the block. So the
    // first end marker after the body's start must start a line: anywhere
    // else it puts a "-" into a body line, and the block is malformed.
    const std::size_t end = input.find(endMarker, *body);
    if (end == std::string_view::npos || (end != *body && input[end - 1] != '\n')) return std::nullopt;
    std::size_t next = 0;
    const std::optional<std::string_view> endLabel = framedLabel(lineAt(input, end, next), endMarker);
    if (!endLabel || *endLabel != label) return std::nullopt;

    const std::string_view text = input.substr(*body, end - *body);
    if (buffer.size() < text.size() / 4 * 3) buffer.resize(text.size() / 4 * 3);
    const std::optional<std::size_t> size = decodeBody(text, buffer.data());
    if (!size) return std::nullopt;
    return PemView{label, ByteView(buffer).first(*size), asBytes(input).subspan(next)};
}

}  // namespace

std::optional<PemView> nextPemBlock(ByteView bytes, Bytes& buffer) {
    const std::string_view input = asText(bytes);
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = input.find(beginMarker, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t next = 0;
        const std::string_view line = lineAt(input, at, next);
        from = next;
        if (at != 0 && input[at - 1] != '\n') continue;
        const std::optional<std::string_view> label = framedLabel(line, beginMarker);
        if (!label) continue;
        if (std::optional<PemView> block = parseBlock(input, *label, next, buffer)) return block;
    }
}

std::optional<PemDecoded> decodePem(ByteView bytes) {
    Bytes buffer;
    const std::optional<PemView> block = nextPemBlock(bytes, buffer);
    if (!block) return std::nullopt;
    buffer.resize(block->Data.size());
    return PemDecoded{PemBlock{std::string(block->Type), std::move(buffer)}, block->Rest};
}

std::string encodeCertificatePem(ByteView der) {
    std::string body;
    body.reserve((der.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, der.size() - i);
        std::uint32_t bits = static_cast<std::uint32_t>(der[i]) << 16;
        if (n > 1) bits |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (n > 2) bits |= der[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            body += k <= n ? base64Alphabet[bits >> (18 - 6 * k) & 0x3F] : '=';
        }
    }

    std::string out = "-----BEGIN CERTIFICATE-----\n";
    out.reserve(out.size() + body.size() + body.size() / lineLength + 32);
    for (std::size_t i = 0; i < body.size(); i += lineLength) {
        out.append(body, i, lineLength);
        out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

bool onlyWhiteSpace(ByteView text) noexcept {
    return std::ranges::all_of(
        text, [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace vexa
