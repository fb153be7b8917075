// The strict DER walk of a whole certificate, on its own (it runs before
// OpenSSL sees the bytes, so it meets every hostile encoding first).
#include "crypto/x509_der.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vexa::x509::checkCertificateEncoding(vexa::fuzz::asBytes(data, size));
    return 0;
}
