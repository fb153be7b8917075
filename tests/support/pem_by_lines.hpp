// The PEM decoder the program used before its single-pass one, kept as the
// oracle of the differential tests: it walks the input line by line, gathers
// a block's base64 characters into a string and decodes that string, so each
// rule of pem.hpp reads as one step here. Header-only, so that the fuzz
// target can compare against it as well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/pem.hpp"

namespace vexa::test::pem_by_lines {

inline constexpr std::string_view beginMarker = "-----BEGIN ";
inline constexpr std::string_view endMarker = "-----END ";
inline constexpr std::string_view dashes = "-----";
inline constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::array<std::int8_t, 256> base64Values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

inline int base64Value(char c) noexcept { return base64Values[static_cast<unsigned char>(c)]; }

// White space that may end a framing line or sit inside a body line.
inline bool isLineSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

inline std::string_view trimRight(std::string_view s) noexcept {
    while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The line that starts at `pos`, without its line feed; `next` is where the
// following line starts (the end of input after the last line).
inline std::string_view lineAt(std::string_view input, std::size_t pos, std::size_t& next) noexcept {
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
inline bool isLabelChar(char c) noexcept { return c >= 0x21 && c <= 0x7E && c != '-'; }

inline bool validLabel(std::string_view label) noexcept {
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
inline std::optional<std::string_view> framedLabel(std::string_view line, std::string_view marker) noexcept {
    line = trimRight(line);
    if (line.size() < marker.size() + dashes.size() || !line.starts_with(marker) || !line.ends_with(dashes)) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(marker.size(), line.size() - marker.size() - dashes.size());
    if (!validLabel(label)) return std::nullopt;
    return label;
}

// Strict padded base64: whole quadruples, "=" only at the very end, unused
// bits zero, so every byte string has exactly one accepted text.
inline std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::string_view quad = text.substr(i, 4);
        const std::size_t padding = !last ? 0 : quad[3] != '=' ? 0 : quad[2] != '=' ? 1 : 2;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int value = k < 4 - padding ? base64Value(quad[k]) : 0;
            if (value < 0) return std::nullopt;
            bits = bits << 6 | static_cast<std::uint32_t>(value);
        }
        const std::size_t produced = 3 - padding;
        if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
        if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        for (std::size_t k = 0; k < produced; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
    }
    return out;
}

// Skips RFC 1421 headers when the first line after the begin line is one.
// Returns where the body starts, or nullopt when the blank line is missing.
// A framing line ends the headers as malformed (labels may hold ':'), so a
// failed block is never scanned past the next begin line.
inline std::optional<std::size_t> skipHeaders(std::string_view input, std::size_t pos) {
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
inline std::optional<PemDecoded> parseBlock(ByteView bytes, std::string_view label, std::size_t pos) {
    const std::string_view input = asText(bytes);
    const std::optional<std::size_t> body = skipHeaders(input, pos);
    if (!body) return std::nullopt;
    pos = *body;

    std::string encoded;
    for (;;) {
        if (pos >= input.size()) return std::nullopt;
        std::size_t next = 0;
        const std::string_view line = lineAt(input, pos, next);
        pos = next;
        if (line.starts_with(endMarker)) {
            const std::optional<std::string_view> endLabel = framedLabel(line, endMarker);
            if (!endLabel || *endLabel != label) return std::nullopt;
            break;
        }
        for (char c : line) {
            if (isLineSpace(c)) continue;
            if (c != '=' && base64Value(c) < 0) return std::nullopt;
            encoded += c;
        }
    }
    std::optional<Bytes> data = decodeBase64(encoded);
    if (!data) return std::nullopt;
    return PemDecoded{PemBlock{std::string(label), std::move(*data)}, bytes.subspan(pos)};
}

inline std::optional<PemDecoded> decodePemByLines(ByteView bytes) {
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
        if (std::optional<PemDecoded> block = parseBlock(bytes, *label, next)) return block;
    }
}

}  // namespace vexa::test::pem_by_lines
