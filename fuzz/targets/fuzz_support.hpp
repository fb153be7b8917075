// Helpers shared by the fuzz targets: the input as text or bytes, and a check
// that stops the run with a message when a property fails, so libFuzzer
// records the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/bytes.hpp"

namespace vexa::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline ByteView asBytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace vexa::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::vexa::fuzz::propertyFailed(#condition, __FILE__, __LINE__))
