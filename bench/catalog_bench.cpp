// loadCatalog on the largest catalog there may be (64 certificates: an
// RSA-4096 root with 30 intermediates, an ECDSA P-384 root with 29, and the
// three committed ML-DSA certificates),
// beside a baseline that does only the work no verifier can skip on the same
// files: read each file, SHA-256 it, parse the DER, check one signature.
// The catalog is built once, into a temporary directory, when the program starts.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "crypto/mldsa.hpp"
#include "crypto/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using vexa::Bytes;

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("catalog_bench: ") + what);
}

struct Issued {
    CertPtr cert;
    KeyPtr key;
    Bytes der;
};

Issued makeCert(const std::string& cn, const KeyPtr& key, const Issued* issuer, const EVP_MD* md) {
    CertPtr cert(X509_new(), X509_free);
    X509* x = cert.get();
    require(x && X509_set_version(x, 2) == 1, "version");
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    require(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)), "serial");
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                       -1, -1, 0) == 1,
            "name");
    require(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name) == 1, "issuer");
    require(X509_set_pubkey(x, key.get()) == 1, "key");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        require(ext && X509_add_ext(x, ext, -1) == 1, "extension");
        X509_EXTENSION_free(ext);
    }
    require(X509_sign(x, issuer ? issuer->key.get() : key.get(), md) > 0, "sign");
    unsigned char* out = nullptr;
    const int length = i2d_X509(x, &out);
    require(length > 0, "encode");
    Issued issued{cert, key, Bytes(out, out + length)};
    OPENSSL_free(out);
    return issued;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    require(static_cast<bool>(in), "read fixture");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out), "write");
}

struct Entry {
    std::string id;
    std::string issuerId;  // empty for a root
    std::string profile;
    Bytes der;
};

// The catalog on disk, built once and removed when the program ends.
struct Fixture {
    std::string dir;
    std::string catalogPath;
    std::string pin;
    std::vector<Entry> entries;

    Fixture() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string is handed over as a
        // writable buffer and then becomes the directory path.
        std::string pattern = (fs::temp_directory_path() / "vexa-catalog-bench-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;

        // Only four keys are generated, one root key and one intermediate key per family, because
        // every intermediate of a family reuses the same key; the two RSA-4096 generations are the
        // slow part of startup.
        const KeyPtr rsaRoot(EVP_RSA_gen(4096), EVP_PKEY_free);
        const KeyPtr rsaMid(EVP_RSA_gen(4096), EVP_PKEY_free);
        const KeyPtr ecRoot(EVP_EC_gen("P-384"), EVP_PKEY_free);
        const KeyPtr ecMid(EVP_EC_gen("P-384"), EVP_PKEY_free);
        require(rsaRoot && rsaMid && ecRoot && ecMid, "keys");

        const Issued rsa = makeCert("Bench RSA Root", rsaRoot, nullptr, EVP_sha384());
        entries.push_back({"rsa-root", "", "standard", rsa.der});
        // The RSA family gets 30 intermediates with ids rsa-mid-0 to rsa-mid-29, each using its id
        // as its CN and signed by the RSA root.
        for (int i = 0; i < 30; ++i) {
            const std::string id = "rsa-mid-" + std::to_string(i);
            entries.push_back({id, "rsa-root", "standard", makeCert(id, rsaMid, &rsa, EVP_sha384()).der});
        }
        const Issued ec = makeCert("Bench ECDSA Root", ecRoot, nullptr, EVP_sha384());
        entries.push_back({"ec-root", "", "standard", ec.der});
        // Along with 1 + 30 RSA and 1 + 29 ECDSA entries, the three ML-DSA files below make 64
        // entries in all.
        for (int i = 0; i < 29; ++i) {
            const std::string id = "ec-mid-" + std::to_string(i);
            entries.push_back({id, "ec-root", "standard", makeCert(id, ecMid, &ec, EVP_sha384()).der});
        }
        const std::string mldsa = std::string(VEXA_FIXTURES) + "/mldsa/";
        // The ML-DSA entries are read from the committed fixtures, and their issuer links come
        // from these entries: the ML-DSA-65 intermediate names the ML-DSA-87 root, and the
        // ML-DSA-44 root stands alone.
        entries.push_back({"mldsa87-root", "", "pqc", readFile(mldsa + "mldsa87-root.der")});
        entries.push_back({"mldsa65-mid", "mldsa87-root", "pqc", readFile(mldsa + "mldsa65-intermediate.der")});
        entries.push_back({"mldsa44-root", "", "pqc", readFile(mldsa + "mldsa44-root.der")});

        // The JSON is assembled by hand without escaping, which works only because every id, file
        // name and profile here is plain ASCII with no quotes or backslashes.
        std::string json =
            "{\"schema\":\"VEXA.CertificateCatalog.v1\",\"catalog_id\":\"bench\",\"version\":1,"
            "\"issued_at\":\"2025-01-01T00:00:00Z\",\"expires_at\":\"2099-01-01T00:00:00Z\","
            "\"certificates\":[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            writeFile(dir + "/" + e.id + ".der", e.der);
            // A comma goes before every entry except the first.
            json += (i ? "," : "");
            // A root names itself as issuer_id and gets role "root", while an intermediate names
            // its issuer's id; the sha256 field is the digest of the same bytes just written to
            // the .der file.
            json += "{\"id\":\"" + e.id + "\",\"file\":\"" + e.id + ".der\",\"sha256\":\"" + vexa::digest(e.der) +
                    "\",\"role\":\"" + (e.issuerId.empty() ? "root" : "intermediate") + "\",\"issuer_id\":\"" +
                    (e.issuerId.empty() ? e.id : e.issuerId) + "\",\"profiles\":[\"" + e.profile +
                    "\"],\"lifecycle\":\"active\"}";
        }
        json += "]}";
        catalogPath = dir + "/catalog.json";
        writeFile(catalogPath, Bytes(json.begin(), json.end()));
        // The pin is the digest of exactly the bytes written to catalog.json, so loadCatalog's pin
        // check passes on every load.
        pin = vexa::digest(vexa::asBytes(json));
    }

    // Removal errors are ignored because this runs at program exit, after the benchmarks have
    // already reported.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const Fixture& fixture() {
    // The function-local static builds the fixture on the first call and shares it between both
    // benchmarks, so key generation and file writing are never timed.
    static const Fixture f;
    return f;
}

void BM_LoadCatalog(benchmark::State& state) {
    const Fixture& f = fixture();
    // The clock is read once, before the loop, so every load judges validity against the same
    // instant.
    const vexa::Time now = vexa::now();
    std::size_t loaded = 0;
    for (auto _ : state) {
        auto catalog = vexa::loadCatalog(f.catalogPath, f.pin, "", "", now);
        if (!catalog) {
            // A failed load ends the benchmark with the loader's own error text instead of timing
            // a failure path.
            state.SkipWithError(catalog.error().text().c_str());
            return;
        }
        // This keeps the count from the last load, for the counter below.
        loaded = catalog->Certificates.size();
        benchmark::DoNotOptimize(catalog);
    }
    // How many certificates each load checked, for the report.
    state.counters["certificates"] = static_cast<double>(loaded);
}
BENCHMARK(BM_LoadCatalog)->Unit(benchmark::kMillisecond);

std::optional<vexa::mldsa::ParameterSet> mlDsaSet(const X509* x) {
    ASN1_OBJECT* obj = nullptr;
    // This reads the OID of the certificate's public-key algorithm.
    X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
    char oid[64];
    // The final argument 1 asks for the dotted numeric form, so the comparisons below never depend
    // on OpenSSL's name table.
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    const std::string text = oid;
    if (text == "2.16.840.1.101.3.4.3.17") return vexa::mldsa::ParameterSet::mlDsa44;
    if (text == "2.16.840.1.101.3.4.3.18") return vexa::mldsa::ParameterSet::mlDsa65;
    if (text == "2.16.840.1.101.3.4.3.19") return vexa::mldsa::ParameterSet::mlDsa87;
    // Any other key algorithm returns nullopt, which sends the check to OpenSSL's own verifier.
    return std::nullopt;
}

// One signature check, straight through OpenSSL or the ML-DSA verifier.
bool verified(X509* child, X509* issuer) {
    // The issuer's key type picks the verifier; a root is passed as its own issuer.
    if (const auto set = mlDsaSet(issuer)) {
        unsigned char* tbs = nullptr;
        // i2d_re_X509_tbs allocates the re-encoded TBSCertificate, which is the signed message,
        // and it is freed after the check.
        const int length = i2d_re_X509_tbs(child, &tbs);
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, child);
        const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer);
        // The issuer's raw public-key bit string is the ML-DSA key, and the context is empty.
        const bool ok = vexa::mldsa::verify(
            *set, vexa::ByteView(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key))),
            vexa::ByteView(tbs, static_cast<std::size_t>(length)), {},
            vexa::ByteView(ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig))));
        OPENSSL_free(tbs);
        return ok;
    }
    // X509_verify returns 1 only for a valid signature; 0 and negative values count as failures.
    return X509_verify(child, X509_get0_pubkey(issuer)) == 1;
}

// The baseline reads and digests the catalog, then reads, digests and parses every certificate
// into a map by id before any signature is checked, so each issuer is already parsed whatever the
// entry order.
void BM_Baseline(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const Bytes catalog = readFile(f.catalogPath);
        benchmark::DoNotOptimize(vexa::digest(catalog));
        std::map<std::string, CertPtr> parsed;
        for (const Entry& e : f.entries) {
            const Bytes der = readFile(f.dir + "/" + e.id + ".der");
            benchmark::DoNotOptimize(vexa::digest(der));
            const unsigned char* p = der.data();
            parsed[e.id] = CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        }
        for (const Entry& e : f.entries) {
            // A root is looked up under its own id and checked against itself.
            X509* issuer = parsed[e.issuerId.empty() ? e.id : e.issuerId].get();
            if (!verified(parsed[e.id].get(), issuer)) {
                state.SkipWithError(("signature of " + e.id).c_str());
                return;
            }
        }
    }
}
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
