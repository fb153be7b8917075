/*
 * Computes SHA-256 through OpenSSL using a digest fetched once per process and a context kept per
 * thread; any OpenSSL failure aborts the process instead of returning a digest.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/hex.hpp"

namespace vexa {
namespace {

[[noreturn]] void unavailable() {
    std::fputs("SHA-256 is unavailable in this OpenSSL set-up\n", stderr);
    std::abort();
}

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

Sha256Digest sha256(ByteView data) {
    // Fetched once for the process; an implicit fetch on every initialisation
    // costs a provider lookup per digest.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Each thread has its own context, so concurrent calls never share one. EVP_DigestInit_ex2
    // resets it on every call, which lets it be reused.
    thread_local const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    Sha256Digest out{};
    unsigned int length = 0;
    // A digest length other than 32 also counts as failure, so out is never returned partly
    // written.
    if (algorithm == nullptr || !context || EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
        unavailable();
    }
    return out;
}

std::string digest(ByteView data) { return encodeHex(sha256(data)); }

}  // namespace vexa
