// ML-DSA verification of one valid signature per parameter set: the IETF LAMPS
// example certificates, whose signature covers the DER TBSCertificate with the
// empty context. bench/mldsa_compare.py times OpenSSL's verifier on the same
// inputs.
#include <benchmark/benchmark.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "crypto/mldsa.hpp"

namespace {

using vexa::Bytes;
using vexa::mldsa::ParameterSet;

struct Input {
    Bytes tbs;
    Bytes publicKey;
    Bytes signature;
};

// Reads the certificate's signed parts, or leaves them empty when it cannot.
Input loadCertificate(const std::string& name) {
    Input input;
    std::ifstream file(std::string(VEXA_FIXTURES) + "/vectors/lamps-" + name + ".crt", std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            &X509_free);
    if (!certificate) return input;
    unsigned char* tbs = nullptr;
    const int length = i2d_re_X509_tbs(certificate.get(), &tbs);
    if (length <= 0) return input;
    input.tbs.assign(tbs, tbs + length);
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate.get());
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate.get());
    input.publicKey.assign(key->data, key->data + key->length);
    input.signature.assign(signature->data, signature->data + signature->length);
    return input;
}

void verifyCertificate(benchmark::State& state, ParameterSet set, const std::string& name) {
    const Input input = loadCertificate(name);
    if (!vexa::mldsa::verify(set, input.publicKey, input.tbs, {}, input.signature)) {
        state.SkipWithError("the example certificate does not verify");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vexa::mldsa::verify(set, input.publicKey, input.tbs, {}, input.signature));
    }
}

// Registered by name so that each benchmark is called verifyCertificate/ML-DSA-44
// and so on, the names bench/mldsa_compare.py looks for.
const bool registered = [] {
    for (const auto& [name, set] :
         {std::pair{"ML-DSA-44", ParameterSet::mlDsa44}, std::pair{"ML-DSA-65", ParameterSet::mlDsa65},
          std::pair{"ML-DSA-87", ParameterSet::mlDsa87}}) {
        benchmark::RegisterBenchmark((std::string("verifyCertificate/") + name).c_str(), verifyCertificate, set,
                                     std::string(name));
    }
    return true;
}();

}  // namespace
