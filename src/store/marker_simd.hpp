// The AVX2 loop of mayBearMarker (linux_store.hpp); only called when
// useAvx2() says so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::marker_simd {

// Whether the marker's letters, in any case, stand one, two or four bytes
// apart from some start among the first `checked` bytes of `der` (n
// bytes), 32 starts at a time. On false, `checked` is where the caller's
// own loop goes on: the last starts of the bytes are left to it.
bool markerRunAvx2(const std::uint8_t* der, std::size_t n, std::size_t& checked) noexcept;

}  // namespace vexa::marker_simd
