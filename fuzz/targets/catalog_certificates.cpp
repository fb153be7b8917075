// The catalog's checks of its certificates, through loadCatalog itself: the
// input becomes one or two certificate files beside a small catalog that
// names them (a root, or a root and an intermediate it issued), and the
// catalog is loaded with its own digest as the pin. So every certificate the
// fuzzer makes meets the digest check, the strict parse, the CA constraints,
// the validity and profile rules, the issuer and signature checks and the
// path-length limits exactly as a published catalog's would.
//
// Input: byte 0 (bit 0: two certificates; bit 1: profile "pqc" instead of
// "standard"; bit 2: lifecycle "retained_legacy" instead of "active"); with
// two certificates, bytes 1-2 give the root's length (big-endian); then the
// DER of the root, and of the intermediate. With VEXA_FUZZ_VERBOSE set, each
// run prints the verdict, to see how far the seeds get.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "catalog/catalog.hpp"
#include "crypto/sha256.hpp"
#include "fuzz_support.hpp"

namespace {

std::string directory;

void writeFile(const std::string& path, vexa::ByteView data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
}

std::string entry(const std::string& id, const std::string& sha256, const char* role, const char* profile,
                  const char* lifecycle) {
    return R"({"id":")" + id + R"(","file":")" + id + R"(.der","sha256":")" + sha256 + R"(","role":")" + role +
           R"(","issuer_id":"root","profiles":[")" + profile + R"("],"lifecycle":")" + lifecycle + R"("})";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexa-fuzz-catalog.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    std::atexit([] {
        for (const char* name : {"/catalog.json", "/root.der", "/intermediate.der"})
            ::unlink((directory + name).c_str());
        ::rmdir(directory.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool two = (data[0] & 1) != 0;
    const char* profile = (data[0] & 2) != 0 ? "pqc" : "standard";
    const char* lifecycle = (data[0] & 4) != 0 ? "retained_legacy" : "active";
    vexa::ByteView input = vexa::fuzz::asBytes(data + 1, size - 1);
    vexa::ByteView root = input;
    vexa::ByteView intermediate;
    if (two) {
        if (input.size() < 2) return 0;
        const std::size_t rootLength = std::min<std::size_t>((std::size_t{input[0]} << 8) | input[1], input.size() - 2);
        root = input.subspan(2, rootLength);
        intermediate = input.subspan(2 + rootLength);
    }

    writeFile(directory + "/root.der", root);
    std::string certificates = entry("root", vexa::digest(root), "root", profile, lifecycle);
    if (two) {
        writeFile(directory + "/intermediate.der", intermediate);
        certificates += "," + entry("intermediate", vexa::digest(intermediate), "intermediate", profile, lifecycle);
    }
    const std::string catalog =
        R"({"schema":"VEXA.CertificateCatalog.v1","catalog_id":"fuzz","version":1,)"
        R"("issued_at":"2026-01-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z","certificates":[)" +
        certificates + "]}";
    const vexa::ByteView catalogBytes{reinterpret_cast<const std::uint8_t*>(catalog.data()), catalog.size()};
    writeFile(directory + "/catalog.json", catalogBytes);

    const vexa::Time now = vexa::Time::fromUnix(1791878950);  // 2026-10-13T08:09:10Z
    const vexa::Result<vexa::VerifiedCatalog> loaded =
        vexa::loadCatalog(directory + "/catalog.json", vexa::digest(catalogBytes), "", "", now);
    if (std::getenv("VEXA_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s\n", loaded ? "accepted" : loaded.error().text().c_str());
    }
    if (!loaded) {
        FUZZ_CHECK(!loaded.error().text().empty());
        return 0;
    }
    // An accepted catalog holds parsed CA certificates, each chained to its root.
    FUZZ_CHECK(loaded->Certificates.size() == (two ? 2u : 1u));
    for (const vexa::Certificate& c : loaded->Certificates) {
        FUZZ_CHECK(c.Parsed.has_value() && c.Parsed->isCA() && c.Parsed->allowsCertificateSigning());
        FUZZ_CHECK(&loaded->issuerOf(c) == loaded->byID("root"));
    }
    return 0;
}
