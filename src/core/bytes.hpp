// Byte sequences: file contents, DER, digests, keys and signatures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reinterprets the text's storage without copying; the view lives only as long as that storage.
inline ByteView asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The reverse view, also without copying.
inline std::string_view asText(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unlike asBytes, this copies, so the result outlives the text.
inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace vexa
