/*
 * Implements the DER reader and content checks declared in der.hpp. Reader::getAnyElement parses
 * one tag-length header and moves the cursor past the element. getElement and getOptionalElement
 * peek at the tag first and then call it. checkElements walks a whole tree through getAnyElement,
 * recursing into constructed elements up to maxDepth and checking the contents of universal
 * BOOLEAN, INTEGER and BIT STRING elements. objectIdentifierText works on raw contents and does
 * not use the reader.
 */
#include "crypto/der.hpp"

#include <cstdint>
#include <string>

namespace vexa::der {
namespace {

// Deep enough for any certificate; bounds the recursion of checkElements.
constexpr int maxDepth = 64;

Status failRule(std::string_view rule) { return fail(rule); }

// The top level has depth 0 and each constructed element adds one, so 64 levels of nesting pass
// and a 65th fails.
Status checkElementsAt(Reader contents, int depth) {
    if (depth > maxDepth) return failRule(tooDeep);
    while (!contents.empty()) {
        Tag tag = 0;
        Reader inner;
        if (auto s = contents.getAnyElement(tag, inner); !s) return s;
        // The check (tag & 0xc0) == 0 picks out the universal class. Context-specific and other
        // classes may be constructed, and their contents are checked as a new level.
        if (tag & constructed) {
            // Of the universal types only SEQUENCE and SET are constructed in DER.
            if ((tag & 0xc0) == 0 && tag != sequence && tag != set) return failRule(constructedPrimitive);
            if (auto s = checkElementsAt(inner, depth + 1); !s) return s;
            continue;
        }
        // A default Status is success, so tags other than these three, such as OCTET STRING or
        // OBJECT IDENTIFIER, pass without a content check.
        Status s;
        if (tag == boolean) s = checkBoolean(inner.bytes());
        if (tag == integer) s = checkInteger(inner.bytes());
        if (tag == bitString) s = checkBitString(inner.bytes());
        if (!s) return s;
    }
    return {};
}

}  // namespace

// The header is a tag octet and then a length octet. A length below 0x80 is the length itself;
// 0x80 plus count is followed by count big-endian length octets.
Status Reader::getAnyElement(Tag& tag, Reader& contents) {
    if (data_.size() < 2) return failRule(overrun);
    tag = data_[0];
    if ((tag & 0x1f) == 0x1f) return failRule(highTagNumber);
    std::size_t header = 2;
    std::size_t length = data_[1];
    if (length == 0x80) return failRule(indefiniteLength);
    if (length > 0x80) {
        const std::size_t count = length & 0x7f;
        // count is at least 1 here, so this bound also ensures data_[header] exists before it is
        // read.
        if (data_.size() - header < count) return failRule(overrun);
        if (data_[header] == 0) return failRule(nonMinimalLength);
        if (count > 4) return failRule(overrun);  // far beyond anything this program reads
        length = 0;
        // For example, 0x82 0x01 0x00 gives count 2, length 0x0100 = 256 and header 4.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[header + i];
        header += count;
        // For example, 0x81 0x7F is refused, because 127 fits the short form.
        if (length < 0x80) return failRule(nonMinimalLength);
    }
    if (data_.size() - header < length) return failRule(overrun);
    contents = Reader(data_.subspan(header, length));
    // The cursor moves only after every check passes, so a failed call leaves data_ unchanged,
    // though tag may already be set.
    data_ = data_.subspan(header + length);
    return {};
}

Status Reader::getElement(Tag tag, Reader& contents, std::string_view what) {
    // The tag was already matched by peeking, so the tag that getAnyElement reports is discarded.
    if (!peekTag(tag)) return fail("missing " + std::string(what));
    Tag seen = 0;
    return getAnyElement(seen, contents);
}

Status Reader::getOptionalElement(Tag tag, Reader& contents, bool& present) {
    present = peekTag(tag);
    // When the element is absent, the call succeeds with present false and the cursor unmoved.
    if (!present) return {};
    Tag seen = 0;
    return getAnyElement(seen, contents);
}

Status Reader::expectEnd(std::string_view what) const {
    if (!data_.empty()) return fail("bytes left over inside " + std::string(what));
    return {};
}

Status checkBoolean(ByteView contents) {
    if (contents.size() != 1 || (contents[0] != 0x00 && contents[0] != 0xff)) return failRule(badBoolean);
    return {};
}

// For example, 00 7F and FF 80 are refused. 00 80 is kept, because without the zero it would read
// as negative.
Status checkInteger(ByteView contents) {
    if (contents.empty()) return failRule(emptyInteger);
    // A leading octet that only repeats the sign of the next one is redundant.
    if (contents.size() > 1 &&
        ((contents[0] == 0x00 && (contents[1] & 0x80) == 0) || (contents[0] == 0xff && (contents[1] & 0x80) != 0))) {
        return failRule(nonMinimalInteger);
    }
    return {};
}

Status checkBitString(ByteView contents) {
    if (contents.empty()) return failRule(badUnusedBits);
    // For example, 03 A8 has 3 unused bits, so the mask is 0x07, and 0xA8 & 0x07 == 0 passes.
    const unsigned unused = contents[0];
    if (unused > 7 || (unused != 0 && contents.size() == 1)) return failRule(badUnusedBits);
    if (unused != 0 && (contents.back() & ((1u << unused) - 1)) != 0) return failRule(nonZeroUnusedBits);
    return {};
}

Status checkElements(Reader contents) { return checkElementsAt(contents, 0); }

Result<std::string> objectIdentifierText(ByteView contents) {
    // The last octet must end a subidentifier, with its high bit clear, and empty contents are
    // refused.
    if (contents.empty() || (contents.back() & 0x80) != 0) return fail(badObjectIdentifier);
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::uint8_t octet = contents[i];
        // A subidentifier starts with 0x80 only when it has a needless leading zero.
        const bool starts = i == 0 || (contents[i - 1] & 0x80) == 0;
        // Refusing once value exceeds 57 bits, before the shift, keeps the seven new bits from
        // overflowing 64 bits.
        if ((starts && octet == 0x80) || value > (UINT64_MAX >> 7)) return fail(badObjectIdentifier);
        value = (value << 7) | (octet & 0x7fu);
        if ((octet & 0x80) != 0) continue;
        // For example, 2A 86 48: 42 gives arc 1 and 42 - 40 = 2, then 6*128 + 72 = 840, giving
        // "1.2.840". Every value of 80 or more falls under arc 2.
        if (first) {
            // The first subidentifier packs two arcs: 40 * first + second.
            const std::uint64_t arc = value < 80 ? value / 40 : 2;
            text = std::to_string(arc) + "." + std::to_string(value - arc * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    return text;
}

}  // namespace vexa::der
