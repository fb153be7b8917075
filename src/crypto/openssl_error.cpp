/*
 * Takes the earliest error code OpenSSL queued, empties the queue, then looks up that code's
 * reason text.
 */
#include "crypto/openssl_error.hpp"

#include <openssl/err.h>

namespace vexa {

std::string opensslReason(std::string_view fallback) {
    const unsigned long code = ERR_peek_error();
    // Clearing first is harmless, since the lookup below needs only the numeric code.
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace vexa
