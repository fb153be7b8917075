#include "catalog/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/unique_fd.hpp"

namespace vexa {
namespace {

constexpr std::size_t readChunk = 64 * 1024;

// Reads until end of file or until `limit` bytes are in `out`.
Status readUpTo(int fd, const std::string& path, std::uint64_t limit, Bytes& out) {
    while (out.size() < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readChunk, limit - out.size()));
        const std::size_t have = out.size();
        out.resize(have + want);
        const ssize_t got = ::read(fd, out.data() + have, want);
        if (got < 0) {
            const int err = errno;
            out.resize(have);
            if (err == EINTR) continue;
            return failSystem("read", path, err);
        }
        out.resize(have + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return {};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace input_detail {

Result<Bytes> readLookedAt(const std::string& path, const struct stat& seen, std::int64_t bound) {
    if (bound < 0) return fail(std::string{inputNotBoundedRegularFile});
    // O_NONBLOCK and O_NOCTTY: should the path be swapped for a pipe or a
    // terminal after the look, the open neither hangs nor adopts it; the
    // identity check below then refuses it.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!fd) return failSystem("open", path, errno);

    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        return fail(std::string{inputChanged});
    }

    const std::uint64_t limit = static_cast<std::uint64_t>(bound) + 1;
    const std::uint64_t expected = seen.st_size > 0 ? static_cast<std::uint64_t>(seen.st_size) + 1 : 1;
    Bytes data;
    data.reserve(static_cast<std::size_t>(std::min(limit, expected)));
    const Status read = readUpTo(fd.get(), path, limit, data);
    // Growth past the bound is reported before any read error.
    if (data.size() > static_cast<std::uint64_t>(bound)) return fail(std::string{inputTooLarge});
    if (!read) return std::unexpected(read.error());
    return data;
}

}  // namespace input_detail

Result<Bytes> readRegular(const std::string& path, std::int64_t bound) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return failSystem("lstat", path, errno);
    if (!S_ISREG(seen.st_mode) || seen.st_size > bound) return fail(std::string{inputNotBoundedRegularFile});
    return input_detail::readLookedAt(path, seen, bound);
}

std::string digest(ByteView data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        // Only a broken OpenSSL set-up gets here; no digest text may be made up.
        std::fputs("SHA-256 is unavailable in this OpenSSL set-up\n", stderr);
        std::abort();
    }
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[md[i] >> 4];
        text += hex[md[i] & 0xF];
    }
    return text;
}

bool validPin(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Bytes> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace vexa
