#include "crypto/openssl_setup.hpp"

#include <openssl/crypto.h>

namespace vexa {

void prepareOpenSslForOneRun() noexcept {
    // Failing here changes nothing: OpenSSL then sets itself up at first
    // use with its defaults, and reports any failure there.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace vexa
