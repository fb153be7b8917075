/*
 * Normalises and combines slash-separated paths as text, and resolves paths against the running
 * process. cleanPath is the core: joinPath, parentDir and absolutePath all finish through it, so
 * their results share its form.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace vexa {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running while start equals the size reads the element after the last slash; a trailing slash
    // yields one empty part, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // A ".." removes the element before it; with nothing to remove it is kept only in a
        // relative path, so "a/../../b" cleans to "../b" and "/../b" to "/b".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // Both empty gives "" rather than ".".
    if (a.empty()) return b.empty() ? "" : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string joined{a};
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) { return joinPath(joinPath(a, b), c); }

std::string joinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return joinPath(joinPath(a, b, c), d);
}

std::string parentDir(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeping the slash makes "/etc" yield "/" instead of an empty string that would clean to ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAbsolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

Result<std::string> absolutePath(std::string_view path) {
    if (isAbsolute(path)) return cleanPath(path);
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail(Error::system("getwd", errno));
    return joinPath(buf, path);
}

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so the returned length n sizes the string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return failSystem("readlink", "/proc/self/exe", errno);
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel appends this suffix when the executable file has been removed.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace vexa
