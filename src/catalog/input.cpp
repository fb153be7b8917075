/*
 * Turns a bounded file read into a plain byte vector, and accepts a pin text only when it is
 * exactly 64 lowercase hexadecimal digits.
 */
#include "catalog/input.hpp"

#include <algorithm>

namespace vexa {

Result<Bytes> readRegular(const std::string& path, std::int64_t bound) {
    auto file = fs::readFile(path, bound);
    if (!file) return fail(file.error());
    return Bytes(file->data.begin(), file->data.end());
}

bool validPin(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vexa
