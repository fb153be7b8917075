#include "crypto/pem.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/cpu.hpp"
#include "crypto/pem_simd.hpp"

namespace vexa {
namespace {

constexpr std::string_view beginMarker = "-----BEGIN ";
constexpr std::string_view endMarker = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t lineLength = 64;

// What each input byte is inside a body: a base64 digit (its value, 0 to
// 63), a separator (the white space a body line may hold, and the line feed
// between lines), the padding "=", or anything else.
constexpr std::uint8_t separator = 64;
constexpr std::uint8_t padding = 65;
constexpr std::uint8_t invalid = 255;

constexpr std::array<std::uint8_t, 256> bodyBytes = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    for (const char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = separator;
    table['='] = padding;
    return table;
}();

// White space that may end a framing line or sit inside a body line.
bool isLineSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) noexcept {
    while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The line that starts at `pos`, without its line feed; `next` is where the
// following line starts (the end of input after the last line).
std::string_view lineAt(std::string_view input, std::size_t pos, std::size_t& next) noexcept {
    const std::size_t feed = input.find('\n', pos);
    if (feed == std::string_view::npos) {
        next = input.size();
        return input.substr(pos);
    }
    next = feed + 1;
    return input.substr(pos, feed - pos);
}

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ],
// labelchar = %x21-2C / %x2E-7E.
bool isLabelChar(char c) noexcept { return c >= 0x21 && c <= 0x7E && c != '-'; }

bool validLabel(std::string_view label) noexcept {
    bool separatorAllowed = false;
    for (char c : label) {
        if (isLabelChar(c)) {
            separatorAllowed = true;
        } else if ((c == '-' || c == ' ') && separatorAllowed) {
            separatorAllowed = false;
        } else {
            return false;
        }
    }
    return label.empty() || isLabelChar(label.back());
}

// The label of a "<marker><label>-----" line, or nullopt.
std::optional<std::string_view> framedLabel(std::string_view line, std::string_view marker) noexcept {
    line = trimRight(line);
    if (line.size() < marker.size() + dashes.size() || !line.starts_with(marker) || !line.ends_with(dashes)) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(marker.size(), line.size() - marker.size() - dashes.size());
    if (!validLabel(label)) return std::nullopt;
    return label;
}

// The length of the longest prefix of `text` made only of bytes a body may
// hold: base64 digits, separators and "=".
std::size_t bodyPrefix(std::string_view text, bool avx2) noexcept {
    const auto* const p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = avx2 ? pem_simd::bodyPrefixAvx2(p, text.size()) : 0;
    while (i < text.size() && bodyBytes[p[i]] != invalid) ++i;
    return i;
}

// Decodes a block's body, the text between its begin line (or headers) and
// its end line, into `out`, which holds at least body.size() / 4 * 3 bytes
// plus pem_simd::decodeSlack; returns the number of bytes written.
// Separators are skipped wherever they stand; what remains must be strict
// padded base64: whole quadruples, "=" only at the very end, unused bits
// zero, so every byte string has exactly one accepted text.
std::optional<std::size_t> decodeBody(std::string_view body, std::uint8_t* out, bool avx2) noexcept {
    const auto value = [](char c) -> unsigned { return bodyBytes[static_cast<unsigned char>(c)]; };
    const auto put = [&out](std::uint32_t bits, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) *out++ = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
    };
    const std::uint8_t* const start = out;
    const char* in = body.data();
    const char* const end = in + body.size();
    for (;;) {
        // Between quadruples separators count for nothing.
        while (in != end && value(*in) == separator) ++in;
        if (in == end) return static_cast<std::size_t>(out - start);
        // The run of a line: 32 digits at a time, then four at a time, while
        // there is no separator.
        if (avx2) {
            const std::size_t used = pem_simd::decodeDigitsAvx2(reinterpret_cast<const std::uint8_t*>(in),
                                                                static_cast<std::size_t>(end - in), out);
            in += used;
            out += used / 4 * 3;
        }
        while (end - in >= 4) {
            const unsigned a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
            if ((a | b | c | d) >= separator) break;
            put(a << 18 | b << 12 | c << 6 | d, 3);
            in += 4;
        }
        // A line ends on a whole quadruple: its separators are skipped above.
        if (in != end && value(*in) == separator) continue;
        // Otherwise the next quadruple is gathered across separators; it may
        // be the padded last one.
        std::array<unsigned, 4> quad{};
        std::size_t have = 0;
        while (have < quad.size() && in != end) {
            const unsigned v = value(*in++);
            if (v != separator) quad[have++] = v;
        }
        if (have == 0) return static_cast<std::size_t>(out - start);
        if (have < quad.size()) return std::nullopt;
        const std::size_t padded = quad[3] != padding ? 0 : quad[2] != padding ? 1 : 2;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < quad.size(); ++k) {
            const unsigned v = k < quad.size() - padded ? quad[k] : 0;
            if (v >= separator) return std::nullopt;
            bits = bits << 6 | v;
        }
        if ((padded == 1 && (bits & 0xFF) != 0) || (padded == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
        put(bits, 3 - padded);
        if (padded != 0) {
            // Nothing but separators may follow the padding.
            for (; in != end; ++in) {
                if (value(*in) != separator) return std::nullopt;
            }
        }
    }
}

// What a look at a block or at the input's next block found. `more` means
// the answer depends on input not given yet: the caller keeps the input
// from `resume` on, adds to it, and asks again.
struct Found {
    enum class Kind : std::uint8_t { block, none, more } kind = Kind::none;
    std::string_view label{};
    std::size_t size = 0;    // block: the decoded body's size
    std::size_t resume = 0;  // block: where the rest starts; more: what to keep
};

Found foundMore(std::size_t keep) { return {.kind = Found::Kind::more, .resume = keep}; }
constexpr Found notFound{};

// Whether the line at `pos` ends in the input (a line feed follows); `next`
// is where the following line starts (the end of input after the last line).
bool lineEnds(std::string_view input, std::size_t pos, std::size_t& next) noexcept {
    const std::size_t feed = input.find('\n', pos);
    next = feed == std::string_view::npos ? input.size() : feed + 1;
    return feed != std::string_view::npos;
}

// Skips RFC 1421 headers when the first line after the begin line is one.
// Returns where the body starts, nullopt when the blank line is missing,
// and sets `more` when that is not decided before the end of a partial input.
// A framing line ends the headers as malformed (labels may hold ':'), so a
// failed block is never scanned past the next begin line.
std::optional<std::size_t> skipHeaders(std::string_view input, std::size_t pos, bool final, bool& more) {
    std::size_t next = 0;
    if (pos >= input.size()) {
        more = !final;
        return pos;
    }
    if (!lineEnds(input, pos, next) && !final) {
        more = true;
        return std::nullopt;
    }
    if (input.substr(pos, next - pos).find(':') == std::string_view::npos) return pos;
    while (pos < input.size()) {
        if (!lineEnds(input, pos, next) && !final) {
            more = true;
            return std::nullopt;
        }
        const std::string_view line = trimRight(lineAt(input, pos, next));
        pos = next;
        if (line.empty()) return pos;
        if (line.starts_with(dashes)) return std::nullopt;
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (!continuation && line.find(':') == std::string_view::npos) return std::nullopt;
    }
    more = !final;
    return std::nullopt;
}

// The block whose begin line (with `label`) ends right before `pos`. The
// first line starting with the end marker ends the block. The end marker
// starts with "-", which no body holds, so the body is the run of body
// bytes from its start, and the byte after that run must begin the end
// line: anything else there fails the block.
Found parseBlock(std::string_view input, std::string_view label, std::size_t pos, bool final, Bytes& buffer,
                 bool avx2) {
    bool more = false;
    const std::optional<std::size_t> body = skipHeaders(input, pos, final, more);
    if (more) return foundMore(0);
    if (!body) return notFound;
    const std::size_t end = *body + bodyPrefix(input.substr(*body), avx2);
    const std::string_view after = input.substr(end);
    if (after.size() < endMarker.size()) {
        // The input ends in the body or in what may be an end marker.
        return !final && endMarker.starts_with(after) ? foundMore(0) : notFound;
    }
    if (!after.starts_with(endMarker) || (end != *body && input[end - 1] != '\n')) return notFound;
    std::size_t next = 0;
    if (!lineEnds(input, end, next) && !final) return foundMore(0);
    const std::optional<std::string_view> endLabel = framedLabel(lineAt(input, end, next), endMarker);
    if (!endLabel || *endLabel != label) return notFound;

    const std::string_view text = input.substr(*body, end - *body);
    const std::size_t needed = text.size() / 4 * 3 + pem_simd::decodeSlack;
    if (buffer.size() < needed) buffer.resize(needed);
    const std::optional<std::size_t> size = decodeBody(text, buffer.data(), avx2);
    if (!size) return notFound;
    return {.kind = Found::Kind::block, .label = label, .size = *size, .resume = next};
}

// The next well-formed block of `input` from `from` on. Position 0 counts
// as the start of a line: the caller either gives the input from its true
// start, or keeps the byte before `from`, so that `from` is at least 1.
// With `final` false the input is only a part: an answer that depends on
// what follows it is `more`.
Found findBlock(std::string_view input, std::size_t from, bool final, Bytes& buffer) {
    const bool avx2 = useAvx2();
    for (;;) {
        const std::size_t at = input.find(beginMarker, from);
        if (at == std::string_view::npos) {
            if (final) return notFound;
            // A marker cut by the end of the input starts in its last bytes.
            const std::size_t partial = beginMarker.size() - 1;
            return foundMore(std::max(from, input.size() > partial ? input.size() - partial : 0));
        }
        // A marker inside a line does not begin a block; neither does one
        // later in that line.
        if (at != 0 && input[at - 1] != '\n') {
            from = at + 1;
            continue;
        }
        std::size_t next = 0;
        if (!lineEnds(input, at, next) && !final) return foundMore(at);
        const std::optional<std::string_view> label = framedLabel(lineAt(input, at, next), beginMarker);
        from = next;
        if (!label) continue;
        const Found found = parseBlock(input, *label, next, final, buffer, avx2);
        if (found.kind == Found::Kind::more) return foundMore(at);
        if (found.kind == Found::Kind::block) return found;
    }
}

}  // namespace

std::optional<PemView> nextPemBlock(ByteView bytes, Bytes& buffer) {
    const Found found = findBlock(asText(bytes), 0, true, buffer);
    if (found.kind != Found::Kind::block) return std::nullopt;
    return PemView{found.label, ByteView(buffer).first(found.size), bytes.subspan(found.resume)};
}

PemReader::PemReader(std::size_t window) : window_(std::max<std::size_t>(window, 4 * beginMarker.size())) {
    text_.resize(window_);
}

std::span<std::uint8_t> PemReader::space() noexcept { return std::span<std::uint8_t>(text_).subspan(size_); }

void PemReader::filled(std::size_t count) noexcept {
    if (count == 0) {
        final_ = true;
    } else {
        size_ += std::min(count, text_.size() - size_);
    }
}

std::optional<PemBlockView> PemReader::next(Bytes& buffer) {
    if (done_) return std::nullopt;
    const std::string_view input(reinterpret_cast<const char*>(text_.data()), size_);
    const Found found = findBlock(input, from_, final_, buffer);
    switch (found.kind) {
        case Found::Kind::block:
            from_ = found.resume;
            return PemBlockView{found.label, ByteView(buffer).first(found.size)};
        case Found::Kind::none: done_ = true; return std::nullopt;
        case Found::Kind::more: break;
    }
    // Keep the undecided text and the byte before it (whether that is a
    // line feed decides whether a marker right after it begins a block);
    // only the input's very first byte has none.
    const std::size_t keep = found.resume > 0 ? found.resume - 1 : 0;
    std::memmove(text_.data(), text_.data() + keep, size_ - keep);
    size_ -= keep;
    from_ = found.resume - keep;
    // A block longer than what is free makes room for itself; the window
    // keeps its size for everything else.
    if (text_.size() - size_ < window_ / 2) text_.resize(size_ + window_);
    return std::nullopt;
}

std::optional<PemDecoded> decodePem(ByteView bytes) {
    Bytes buffer;
    const std::optional<PemView> block = nextPemBlock(bytes, buffer);
    if (!block) return std::nullopt;
    buffer.resize(block->Data.size());
    return PemDecoded{PemBlock{std::string(block->Type), std::move(buffer)}, block->Rest};
}

std::string encodeCertificatePem(ByteView der) {
    std::string body;
    body.reserve((der.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, der.size() - i);
        std::uint32_t bits = static_cast<std::uint32_t>(der[i]) << 16;
        if (n > 1) bits |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (n > 2) bits |= der[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            body += k <= n ? base64Alphabet[bits >> (18 - 6 * k) & 0x3F] : '=';
        }
    }

    std::string out = "-----BEGIN CERTIFICATE-----\n";
    out.reserve(out.size() + body.size() + body.size() / lineLength + 32);
    for (std::size_t i = 0; i < body.size(); i += lineLength) {
        out.append(body, i, lineLength);
        out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

bool onlyWhiteSpace(ByteView text) noexcept {
    return std::ranges::all_of(
        text, [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace vexa
