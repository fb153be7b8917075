// Java keystores read without a JVM: the JKS format (its integrity digest
// checked with the store password) and PKCS#12 (through OpenSSL, its MAC
// checked with the same password when it has one). What counts is each
// trusted-certificate entry: its alias and its certificate's bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "fs/fs.hpp"
#include "probe/reading.hpp"

namespace vexa::probe {

// The password Java's distributions give their certificate stores.
inline constexpr std::string_view defaultKeystorePassword = "changeit";

// Keystores are a few hundred KiB; anything above this is refused.
inline constexpr std::int64_t keystoreBound = 16777216;

struct KeystoreEntry {
    std::string alias;
    bool trusted = false;  // a trusted-certificate entry (not a key entry's chain)
    Bytes der;
};

// The entries of a JKS (or JCEKS) keystore. Fails with "KEYSTORE_TRUNCATED"
// when the data ends inside the structure, "KEYSTORE_DIGEST_MISMATCH" when
// the integrity digest does not match the password, and
// "KEYSTORE_FORMAT_UNSUPPORTED" for an unknown version or entry type.
Result<std::vector<KeystoreEntry>> readJks(ByteView data, std::string_view password);

// The certificate entries of a PKCS#12 keystore: a certificate bag carrying
// Java's trusted-key-usage attribute is trusted. A MAC that does not verify
// with the password is "KEYSTORE_PASSWORD_OR_INTEGRITY_INVALID"; data that
// is no PKCS#12 is "KEYSTORE_FORMAT_UNSUPPORTED".
Result<std::vector<KeystoreEntry>> readPkcs12(ByteView data, std::string_view password);

// Either format, told apart by its first bytes.
Result<std::vector<KeystoreEntry>> readKeystore(ByteView data, std::string_view password);

// What a keystore file says about the asked certificates: a trusted entry is
// an anchor, a certificate in a key entry's chain is held. A store that
// cannot be read or parsed is unreadable, with the cause.
Reading readKeystoreFile(const std::string& path, std::string_view password, AskedList asked);

}  // namespace vexa::probe
