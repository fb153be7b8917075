// The installer's reading of a certificate against the OpenSSL-based one it
// replaced (tests/support/x509_reference.hpp): the same verdict of the
// strict DER walk; the same refusal text, or the same value of every
// accessor and the same RSASSA-PSS parameters; and for an accepted
// certificate the same outcome of the signature check against its own key.
// The installer's reading also leaves OpenSSL's error queue empty.
#include <openssl/err.h>

#include <cstdio>
#include <string>

#include "crypto/x509_der.hpp"
#include "crypto/x509_verify.hpp"
#include "fuzz_support.hpp"
#include "support/x509_reference.hpp"

namespace {

std::string outcome(const vexa::Status& status) { return status ? "ok" : status.error().text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reference = vexa::test::reference;
    const vexa::ByteView der = vexa::fuzz::asBytes(data, size);
    const vexa::Status oldWalk = reference::checkCertificateEncoding(der);
    const vexa::Status newWalk = vexa::x509::checkCertificateEncoding(der);
    FUZZ_CHECK(outcome(oldWalk) == outcome(newWalk));
    // Each reading starts from an empty OpenSSL error queue, so that an error
    // an earlier input left queued cannot become the reason of one of them.
    ERR_clear_error();
    const vexa::Result<reference::Certificate> old = reference::parseCertificate(der);
    ERR_clear_error();
    const vexa::Result<vexa::x509::Certificate> now = vexa::x509::parseCertificate(der);
    // An error the installer's reading leaves queued would become the reason
    // of a later, unrelated refusal that quotes OpenSSL.
    FUZZ_CHECK(ERR_peek_error() == 0);
    if (!old || !now) {
        const std::string expected = old ? "accepted" : "refused: " + old.error().text();
        const std::string actual = now ? "accepted" : "refused: " + now.error().text();
        if (expected != actual) std::fprintf(stderr, "old: %s\nnew: %s\n", expected.c_str(), actual.c_str());
        FUZZ_CHECK(expected == actual);
        return 0;
    }
    const reference::CertificateFacts expected = reference::factsOf(*old);
    const reference::CertificateFacts actual = reference::factsOf(*now);
    if (!(expected == actual)) {
        std::fprintf(stderr, "read differently:\n%s", reference::differences(expected, actual).c_str());
    }
    FUZZ_CHECK(expected == actual);
    ERR_clear_error();
    const std::string oldCheck = outcome(reference::checkSignature(*old, *old));
    ERR_clear_error();
    const std::string newCheck = outcome(vexa::x509::checkSignature(*now, *now));
    FUZZ_CHECK(ERR_peek_error() == 0);
    if (oldCheck != newCheck)
        std::fprintf(stderr, "old check: %s\nnew check: %s\n", oldCheck.c_str(), newCheck.c_str());
    FUZZ_CHECK(oldCheck == newCheck);
    return 0;
}
