// The publisher's Ed25519 key: generation, reading and signing.
//
// The private key is stored as PKCS#8 PEM, mode 0600. By default it is
// encrypted with a passphrase (PKCS#8 "ENCRYPTED PRIVATE KEY", PBES2 with
// AES-256-CBC): the passphrase comes from a file (its first line) or is asked
// for on the terminal. An unencrypted key ("PRIVATE KEY") is written only
// when asked for explicitly.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::tool {

struct Passphrase {
    std::string file;  // read the passphrase from this file's first line
    bool none = false; // keygen: store the key unencrypted
};

// Creates a new key at `out` (never over an existing file) and returns its
// public key as 64 lower-case hexadecimal digits.
Result<std::string> generateKey(const std::string& out, const Passphrase& passphrase);

// Signs `catalogPath`'s exact bytes with the key at `keyPath` and writes the
// raw 64-byte signature to `out` (never over an existing file). Returns the
// public key in hexadecimal.
Result<std::string> signCatalog(const std::string& catalogPath, const std::string& keyPath, const std::string& out,
                                const Passphrase& passphrase);

}  // namespace vexa::tool
