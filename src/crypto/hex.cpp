/*
 * Converts bytes to lower-case hexadecimal and back, two digits per byte with the high nibble
 * first.
 */
#include "crypto/hex.hpp"

#include <cstddef>
#include <cstdint>

namespace vexa {
namespace {

constexpr std::string_view digits = "0123456789abcdef";

// -1 marks any character that is not a hexadecimal digit in either case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encodeHex(ByteView bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<Bytes> decodeHex(std::string_view text) {
    // An odd length cannot be split into digit pairs, so it is refused at once. Empty text decodes
    // to empty bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "a5" gives high 10 and low 5, so the byte is 0xA5. A bad digit anywhere
        // discards the partial output.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace vexa
