// ML-DSA (FIPS 204) signature verification for the three parameter sets that
// certificates use. Only verification: the program never signs. Every entry
// point answers false for anything it cannot accept (wrong lengths, malformed
// encodings, an over-long context) and never reads outside its inputs.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"

namespace vexa::mldsa {

enum class ParameterSet { mlDsa44, mlDsa65, mlDsa87 };

// ML-DSA.Verify (FIPS 204 Algorithm 3): pure ML-DSA with a context string of
// at most 255 bytes. Certificates use the empty context.
bool verify(ParameterSet set, ByteView publicKey, ByteView message, ByteView context, ByteView signature);

// ML-DSA.Verify_internal (Algorithm 8) on an already formatted message M'.
bool verifyInternal(ParameterSet set, ByteView publicKey, ByteView messagePrime, ByteView signature);

// Verify_internal with the 64-byte message representative mu computed by the caller.
bool verifyWithMu(ParameterSet set, ByteView publicKey, ByteView mu, ByteView signature);

std::size_t publicKeySize(ParameterSet set) noexcept;  // 1312 / 1952 / 2592
std::size_t signatureSize(ParameterSet set) noexcept;  // 2420 / 3309 / 4627

}  // namespace vexa::mldsa
