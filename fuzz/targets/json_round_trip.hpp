// The strict decoder of one document type, and the round trip through the
// writer: whatever the decoder accepts, the writer writes as text that the
// decoder accepts again and that writes back to the very same text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"

namespace vexa::fuzz {

template <JsonRecord R>
void decodeAndRoundTrip(std::string_view text, R first) {
    if (!decodeClosed(text, first)) return;
    const std::string written = encodeJson(first);
    R second{};
    const Status again = decodeClosed(written, second);
    if (!again) {
        std::fprintf(stderr, "written text refused: %s\n%s\n", again.error().text().c_str(), written.c_str());
    }
    FUZZ_CHECK(again);
    const std::string rewritten = encodeJson(second);
    if (rewritten != written) std::fprintf(stderr, "first:\n%s\nsecond:\n%s\n", written.c_str(), rewritten.c_str());
    FUZZ_CHECK(rewritten == written);
}

}  // namespace vexa::fuzz
