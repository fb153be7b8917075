/*
 * Verifies an Ed25519 signature by wrapping the raw key in an EVP_PKEY and running a one-shot
 * EVP_DigestVerify with no digest; the unique_ptr deleters free the key and the context on every
 * path.
 */
#include "crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace vexa {

bool ed25519Verifies(ByteView publicKey, ByteView message, ByteView signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Short-circuiting stops at the first failure: a null key or context, or a failed init, skips
    // the verify.
    const bool verified =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Cleared on success too, so no queued error is left to mislead later OpenSSL calls.
    ERR_clear_error();
    return verified;
}

}  // namespace vexa
