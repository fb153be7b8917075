// The installer's reading of a certificate against the OpenSSL-based one it
// replaced (tests/support/x509_reference.hpp): the same refusal text, or the
// same value of every accessor and the same RSASSA-PSS parameters; and for
// an accepted certificate the same outcome of the signature check against
// its own key.
#include <string>

#include "crypto/x509_verify.hpp"
#include "fuzz_support.hpp"
#include "support/x509_reference.hpp"

namespace {

std::string outcome(const vexa::Status& status) { return status ? "ok" : status.error().text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reference = vexa::test::reference;
    const vexa::ByteView der = vexa::fuzz::asBytes(data, size);
    const vexa::Result<reference::Certificate> old = reference::parseCertificate(der);
    const vexa::Result<vexa::x509::Certificate> now = vexa::x509::parseCertificate(der);
    FUZZ_CHECK(old.has_value() == now.has_value());
    if (!old) {
        FUZZ_CHECK(old.error().text() == now.error().text());
        return 0;
    }
    const reference::CertificateFacts expected = reference::factsOf(*old);
    const reference::CertificateFacts actual = reference::factsOf(*now);
    if (!(expected == actual)) {
        std::fprintf(stderr, "read differently:\n%s", reference::differences(expected, actual).c_str());
    }
    FUZZ_CHECK(expected == actual);
    FUZZ_CHECK(outcome(reference::checkSignature(*old, *old)) == outcome(vexa::x509::checkSignature(*now, *now)));
    return 0;
}
