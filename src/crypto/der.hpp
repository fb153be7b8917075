// A strict reader of DER (X.690), in the manner of BoringSSL's CBS: a cursor
// over bytes from which elements are taken one at a time, front first.
//
// Only DER is read: a definite length in its shortest form, a tag in the
// low-tag-number form, and an element that fits inside what encloses it.
// Every refusal is an error whose text names the rule that was broken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::der {

// An identifier octet: class, constructed bit and a tag number below 31.
using Tag = std::uint8_t;

inline constexpr Tag constructed = 0x20;
inline constexpr Tag contextSpecific = 0x80;

inline constexpr Tag boolean = 0x01;
inline constexpr Tag integer = 0x02;
inline constexpr Tag bitString = 0x03;
inline constexpr Tag octetString = 0x04;
inline constexpr Tag objectIdentifier = 0x06;
inline constexpr Tag sequence = 0x30;
inline constexpr Tag set = 0x31;

// [n] with the constructed bit, as EXPLICIT tagging writes it.
constexpr Tag explicitTag(unsigned n) noexcept { return static_cast<Tag>(contextSpecific | constructed | n); }
// [n] on a primitive type, as IMPLICIT tagging of one writes it.
constexpr Tag implicitTag(unsigned n) noexcept { return static_cast<Tag>(contextSpecific | n); }

// The rules, as the texts of the errors that name them.
inline constexpr std::string_view indefiniteLength = "length not in definite form";
inline constexpr std::string_view nonMinimalLength = "length not minimally encoded";
inline constexpr std::string_view highTagNumber = "tag in high-tag-number form";
inline constexpr std::string_view overrun = "element runs past the end of what encloses it";
inline constexpr std::string_view constructedPrimitive = "constructed encoding of a primitive type";
inline constexpr std::string_view tooDeep = "elements nested too deeply";
inline constexpr std::string_view badBoolean = "BOOLEAN not 0x00 or 0xFF";
inline constexpr std::string_view emptyInteger = "INTEGER without content octets";
inline constexpr std::string_view nonMinimalInteger = "INTEGER not minimally encoded";
inline constexpr std::string_view badUnusedBits = "BIT STRING unused bits out of range";
inline constexpr std::string_view nonZeroUnusedBits = "BIT STRING unused bits not zero";
inline constexpr std::string_view badObjectIdentifier = "OBJECT IDENTIFIER not minimally encoded or cut short";

class Reader {
public:
    Reader() = default;
    explicit Reader(ByteView data) noexcept : data_(data) {}

    bool empty() const noexcept { return data_.empty(); }
    ByteView bytes() const noexcept { return data_; }

    // True when the next element carries `tag`; false at the end.
    bool peekTag(Tag tag) const noexcept { return !data_.empty() && data_[0] == tag; }

    // Takes the next element: its tag and a reader over its contents.
    Status getAnyElement(Tag& tag, Reader& contents);
    // Takes the next element, which must carry `tag`; `what` names it when
    // it is missing ("missing serialNumber").
    Status getElement(Tag tag, Reader& contents, std::string_view what);
    // Takes the next element when it carries `tag`; `present` tells whether it did.
    Status getOptionalElement(Tag tag, Reader& contents, bool& present);

    // Succeeds when nothing is left; else "bytes left over inside " + `what`.
    Status expectEnd(std::string_view what) const;

private:
    ByteView data_;
};

// The rules on the contents of single primitive types.
Status checkBoolean(ByteView contents);
Status checkInteger(ByteView contents);
// The first octet counts the unused bits of the last one: 0 to 7, 0 when
// there is no last octet, and those bits are zero.
Status checkBitString(ByteView contents);

// The contents of an OBJECT IDENTIFIER in dotted decimal ("1.2.840.10045.3.1.7"):
// every subidentifier in its shortest base-128 form, the last one complete,
// none above 64 bits.
Result<std::string> objectIdentifierText(ByteView contents);

// Checks every element of `contents` and, recursively, of every constructed
// element inside: the reader's rules everywhere, BOOLEAN, INTEGER and BIT
// STRING contents wherever their universal tags appear, and no universal
// primitive type in constructed form.
Status checkElements(Reader contents);

}  // namespace vexa::der
