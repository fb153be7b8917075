// The signature check of an X.509 certificate against its issuer's key,
// and the rules an issuer must meet to sign certificates at all.
#pragma once

#include "base/error.hpp"
#include "crypto/x509_parse.hpp"

namespace vexa::x509 {

// Checks that `issuer` may issue certificates and that its key made the
// signature on `child`. The issuer must not be a version 3 certificate
// without basic constraints, nor have basic constraints without the CA flag,
// and a key usage it carries must allow certificate signing; its key
// algorithm must be known. Accepted signatures: RSA PKCS #1 v1.5 and RSA-PSS
// with SHA-256/384/512, ECDSA with SHA-256/384/512, Ed25519 and ML-DSA-44/65/87,
// each only with a key of its own kind (ML-DSA: the same parameter set).
// Anything based on MD5 or SHA-1, and DSA, is refused.
Status checkSignature(const Certificate& child, const Certificate& issuer);

}  // namespace vexa::x509
