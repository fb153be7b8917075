// Certificates at the edges of what a parser of X.509 must decide, written
// byte by byte with a small DER writer: every kind of public key, odd and
// broken keys, every extension whose decoding can refuse a certificate,
// string types of names, time forms, signature algorithm identifiers and
// their parameters, unique identifiers, and the certificate's framing cut,
// padded and lengthened. The differential tests feed them to both readings
// of a certificate; fuzz/make_corpus.py writes them out as seeds
// (x509_odd_seeds).
//
// Where the key is a real one, the certificate is signed by it, so a
// signature check of the certificate against itself gets as far as the
// verification itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace vexa::test::odd {

// --- DER, written -------------------------------------------------------------

// One element: the tag, the length in its shortest form, the contents.
Bytes tlv(std::uint8_t tag, ByteView contents);
Bytes sequence(std::initializer_list<Bytes> elements);
Bytes set(std::initializer_list<Bytes> elements);
Bytes concat(std::initializer_list<Bytes> parts);
// An OBJECT IDENTIFIER from its dotted form ("1.2.840.10045.2.1").
Bytes oid(std::string_view dotted);
Bytes integer(std::int64_t value);
// A non-negative INTEGER from its big-endian magnitude (a 0x00 octet put in
// front when the top bit is set).
Bytes unsignedInteger(ByteView magnitude);
Bytes bitString(ByteView bytes, std::uint8_t unusedBits = 0);
Bytes octetString(ByteView bytes);
Bytes null();
Bytes boolean(bool value);
// [n] EXPLICIT around `inner`; [n] IMPLICIT on a constructed or primitive element.
Bytes explicitTag(unsigned n, ByteView inner);
Bytes implicitTag(unsigned n, bool constructed, ByteView contents);
Bytes text(std::uint8_t tag, std::string_view bytes);
// AlgorithmIdentifier with or without parameters.
Bytes algorithm(std::string_view dotted);
Bytes algorithm(std::string_view dotted, ByteView parameters);
Bytes extension(std::string_view dotted, bool critical, ByteView value);

// --- the inputs -----------------------------------------------------------------

struct NamedInput {
    std::string name;
    Bytes der;
};

// Every odd certificate, each under a name that says what is odd about it.
std::vector<NamedInput> oddCertificates();

// Broken framings of `der`: every prefix, trailing bytes, each element
// (down into extension values and public keys) with a longer length than
// needed, an indefinite length or in constructed form, and one-byte changes
// at every position.
std::vector<NamedInput> framingVariants(const std::string& name, ByteView der);

}  // namespace vexa::test::odd
