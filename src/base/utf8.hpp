// Well-formed UTF-8 (the byte ranges of Unicode's Table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace vexa {

// Length of the well-formed UTF-8 sequence that starts `s`, or 0 when its
// first byte does not start one (or `s` is empty).
std::size_t utf8SequenceLength(std::string_view s);

// True when the whole text is well-formed UTF-8.
bool validUtf8(std::string_view text);

}  // namespace vexa
