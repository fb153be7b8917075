// Bounded reading of evidence files, and the check of a pin's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "fs/fs.hpp"

namespace vexa {

// Reads the whole file at `path`, which must be a regular file (a symbolic
// link at the last component is refused, not followed) of at most `bound`
// bytes, and must still be the same file (device and inode) once opened.
// Never reads more than bound + 1 bytes. System failures keep the
// platform's wording ("lstat /x: No such file or directory").
Result<Bytes> readRegular(const std::string& path, std::int64_t bound);

// True for a digest text exactly: 64 digits from "0123456789abcdef".
bool validPin(std::string_view text);

}  // namespace vexa
