// The size of a certificate's public key as its SubjectPublicKeyInfo gives
// it, read with the strict DER reader: the modulus of an RSA key (RFC 3279,
// RFC 4055) and the curve of an EC key (RFC 5480).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/vocabulary.hpp"

namespace vexa::x509 {

// Public-key algorithm identifiers whose keys have a size to read.
inline constexpr std::string_view oidRSA = "1.2.840.113549.1.1.1";
inline constexpr std::string_view oidRSAPSS = "1.2.840.113549.1.1.10";
inline constexpr std::string_view oidECPublicKey = "1.2.840.10045.2.1";

// The named curves told apart by name (RFC 5480, section 2.1.1.1); any
// other named curve is unknown and known by its identifier alone.
enum class Curve : std::uint8_t { unknown, p192, p224, p256, p384, p521 };
constexpr std::array<Term<Curve>, 5> terms(Curve) {
    return {{{Curve::p192, "P-192"},
             {Curve::p224, "P-224"},
             {Curve::p256, "P-256"},
             {Curve::p384, "P-384"},
             {Curve::p521, "P-521"}}};
}

struct KeySize {
    // RSA keys: the modulus length in bits, without a sign octet. 0 for every other key.
    std::size_t rsaModulusBits = 0;
    // EC keys whose parameters spell the curve out (specifiedCurve) instead of naming it.
    bool explicitCurve = false;
    // EC keys on a named curve: its object identifier, dotted, and the curve
    // when it is one told apart by name.
    std::string curveIdentifier;
    Curve curve = Curve::unknown;
};

// Reads the SubjectPublicKeyInfo element `spki` (tag, length and contents)
// in DER. An RSA key (rsaEncryption or id-RSASSA-PSS) must hold an
// RSAPublicKey with a positive modulus; an EC key (id-ecPublicKey) must
// carry a named curve's identifier or a SEQUENCE of explicit parameters as
// its parameters (not NULL, not nothing). The size of every other key is
// not read: it comes back empty.
Result<KeySize> readKeySize(ByteView spki);

}  // namespace vexa::x509
