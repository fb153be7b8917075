// SHA-256 through one OpenSSL digest context per thread: the algorithm is
// fetched once and the context reused, so digesting thousands of
// certificates costs no provider lookup and no allocation per certificate.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"

namespace vexa {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `data`. Only an OpenSSL set-up without SHA-256 fails, and
// no digest may be made up, so that ends the process.
Sha256Digest sha256(ByteView data);

// The same as 64 lower-case hexadecimal digits.
std::string sha256Hex(ByteView data);

}  // namespace vexa
