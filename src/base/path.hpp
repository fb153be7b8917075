// Lexical path handling: nothing here touches the file system except
// absolutePath (the working directory) and executablePath (/proc/self/exe).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped,
// ".." resolved against the element before it ("/.." stays "/"), no trailing
// "/". The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins with "/" and cleans; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// Everything before the last "/", cleaned; "." for a bare name, "/" for a
// top-level entry.
std::string parentDir(std::string_view path);

// The last element after trailing slashes are dropped; "/" for the root, "."
// for the empty path.
std::string baseName(std::string_view path);

bool isAbsolute(std::string_view path) noexcept;

// Absolute against the working directory, then cleaned.
Result<std::string> absolutePath(std::string_view path);

// The running executable as the kernel names it in /proc/self/exe (links
// resolved, a trailing " (deleted)" dropped).
Result<std::string> executablePath();

}  // namespace vexa
