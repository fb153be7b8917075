// Hexadecimal text: the installer's one encoder and decoder of bytes as
// hexadecimal digits (digests, keys, fingerprints).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vexa {

// `bytes` as lower-case hexadecimal digits, two per byte.
std::string encodeHex(ByteView bytes);

// Hexadecimal text (either letter case, even length) as bytes; nullopt for
// anything else.
std::optional<Bytes> decodeHex(std::string_view text);

}  // namespace vexa
