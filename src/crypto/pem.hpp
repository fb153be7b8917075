// PEM blocks as certificates use them (RFC 7468 framing, RFC 1421 headers).
//
// A block is well-formed when:
//   - its begin line is exactly "-----BEGIN <label>-----" at the start of a
//     line, and its end line exactly "-----END <label>-----" with the same
//     label at the start of a later line; each may carry trailing spaces, tabs
//     or a carriage return and ends with a line feed or the end of input;
//   - the label follows RFC 7468 (printable ASCII without "-" at either end,
//     single spaces or hyphens inside);
//   - optional RFC 1421 headers ("Name: value" lines, continuation lines
//     starting with white space) directly follow the begin line and end with
//     a blank line; they are accepted and ignored;
//   - every body line holds only base64 characters (white space ignored) and
//     the whole body is strict padded base64: length a multiple of 4, "="
//     only at the end, unused bits zero.
// So a file holding one block followed only by white space decodes to
// exactly one block, and two blocks never merge into one.
//
// Blocks are found and decoded in one pass over the input: the body's
// base64 is decoded four characters at a time straight into one output
// buffer, skipping line ends and blanks in place, with no copy of the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vexa {

struct PemBlock {
    std::string Type;  // the label: "CERTIFICATE"
    Bytes Data;        // the decoded body
};

struct PemDecoded {
    PemBlock Block;
    ByteView Rest;  // the input after the block's end line (and its line feed)
};

// A block as nextPemBlock finds it: the label lies in the input, the body in
// the caller's buffer.
struct PemView {
    std::string_view Type;
    ByteView Data;
    ByteView Rest;  // the input after the block's end line (and its line feed)
};

// The next well-formed block of `bytes`, skipping any text and any malformed
// block before it; nullopt when there is none.
std::optional<PemDecoded> decodePem(ByteView bytes);

// The same block, its body decoded into `buffer` instead of a new one. A
// walk over many blocks passes the same buffer every time: it grows to the
// largest body and is then reused, so the walk allocates nothing per block.
// Data is valid until the buffer is next used or changed.
std::optional<PemView> nextPemBlock(ByteView bytes, Bytes& buffer);

// A block found by PemReader: the label lies in the reader's text, the body
// in the caller's buffer; both are valid until the reader or the buffer is
// next used.
struct PemBlockView {
    std::string_view Type;
    ByteView Data;
};

// The blocks of a text that arrives in pieces (a large file read through a
// window of a fixed size), exactly those that nextPemBlock finds in the
// whole text, in the same order. The reader keeps only what is not decided
// yet: a block cut by the end of a piece, with the byte before it. So it
// holds about one window whatever the text's size; only a single block (or
// a stretch that may still become one) longer than half a window makes
// room for itself.
//
//     PemReader reader(64 << 10);
//     while (!reader.done()) {
//         while (auto block = reader.next(buffer)) use(*block);
//         if (!reader.done()) reader.filled(readInto(reader.space()));  // 0 at the end
//     }
class PemReader {
public:
    explicit PemReader(std::size_t window);

    // Where the next piece goes; never empty while the reader wants input.
    std::span<std::uint8_t> space() noexcept;
    // `count` bytes of the text were put into space(); 0: the text ends.
    void filled(std::size_t count) noexcept;
    // The next block of what the reader holds; nullopt when it needs the
    // next piece, or, once the text has ended, when there is none (done()).
    std::optional<PemBlockView> next(Bytes& buffer);
    bool done() const noexcept { return done_; }

private:
    std::size_t window_;
    ReadBytes text_;
    std::size_t size_ = 0;  // bytes of text_ in use
    std::size_t from_ = 0;  // where the search goes on
    bool final_ = false;
    bool done_ = false;
};

// One "CERTIFICATE" block: begin line, base64 in lines of 64 characters, end
// line, every line ending in "\n", nothing before or after.
std::string encodeCertificatePem(ByteView der);

// True when `text` holds nothing but spaces, tabs, carriage returns, line
// feeds, vertical tabs and form feeds.
bool onlyWhiteSpace(ByteView text) noexcept;

}  // namespace vexa
