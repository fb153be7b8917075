// Writes catalogs for tests: certificate files and a catalog.json in a
// temporary directory.
// #include "support/catalog_writer.hpp" (the vexa_test_support library).
//
//   TempDir dir;
//   TestCert root = makeRoot({.commonName = "Root"});
//   CatalogDoc doc{.certificates = {{.id = "root", .der = root.der}}};
//   WrittenCatalog c = writeCatalog(dir.path(), doc);
//   auto verified = vexa::loadCatalog(c.path, c.sha256, "", "", vexa::now());
//
// Every entry's DER is written to its file ("<id>.der" unless named) and its
// digest filled in unless given. For documents the records cannot express
// (null members, unknown keys, wrong types) edit toJson(doc) and write it
// with writeCatalogText.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "support/files.hpp"

namespace vexa::test {

struct CatalogEntry {
    std::string id;
    Bytes der;                          // written to `file`; nothing is written when empty
    std::string role = "root";
    std::string issuerId{};             // empty: the entry's own id
    std::vector<std::string> profiles = {"standard"};
    std::string lifecycle = "active";
    std::optional<bool> cleanupAllowed{};  // empty: the member is left out
    std::string file{};                 // empty: id + ".der"
    std::string sha256{};               // empty: the digest of `der`
};

struct CatalogDoc {
    std::string schema = "VEXA.CertificateCatalog.v1";
    std::string id = "test-catalog";
    std::int64_t version = 1;
    std::optional<Time> issuedAt{};   // empty: one hour before now
    std::optional<Time> expiresAt{};  // empty: 30 days after now
    std::vector<CatalogEntry> certificates{};
};

struct WrittenCatalog {
    std::string path;    // the catalog file
    std::string sha256;  // its digest text, the pin that matches it
};

// The document as JSON, members in the catalog's field order.
nlohmann::ordered_json toJson(const CatalogDoc& doc);

// Writes each entry's DER file (in `dir`, sub-directories created as needed);
// a file name that would lead outside `dir` is not written.
void writeCertificateFiles(const std::string& dir, const CatalogDoc& doc);

// Writes `text` as dir/catalog.json.
WrittenCatalog writeCatalogText(const std::string& dir, std::string_view text);

// Both of the above: the certificate files and the document.
WrittenCatalog writeCatalog(const std::string& dir, const CatalogDoc& doc);

}  // namespace vexa::test
