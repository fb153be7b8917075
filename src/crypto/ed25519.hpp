// Ed25519 signature checks: pure Ed25519 (RFC 8032: no pre-hash, no
// context) through OpenSSL, as catalogs are signed.
#pragma once

#include "base/bytes.hpp"

namespace vexa {

// True exactly when `signature` is a valid Ed25519 signature of `message`
// under the raw 32-byte `publicKey`; any other key or signature length is
// false. OpenSSL's error queue is left empty.
bool ed25519Verifies(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace vexa
