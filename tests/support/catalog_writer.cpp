/*
 * Builds a catalog document from test records and writes it, with its certificate files, into a
 * directory. toJson fills in defaults: the file name from the id, the digest from the DER, the
 * issuer as the entry itself, and times relative to now. writeCertificateFiles writes each entry's
 * DER. writeCatalogText writes the text and returns its path with its digest. writeCatalog runs
 * the two in that order.
 */
#include "catalog_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cert_builder.hpp"

namespace vexa::test {

namespace {

// Both toJson and writeCertificateFiles use this, so the name in the document matches the file on
// disk; for example, id "root" with no file gives "root.der".
std::string fileOf(const CatalogEntry& e) { return e.file.empty() ? e.id + ".der" : e.file; }

}  // namespace

nlohmann::ordered_json toJson(const CatalogDoc& doc) {
    // Read once, so both default times share one base.
    const Time now = vexa::now();
    nlohmann::ordered_json certificates = nlohmann::ordered_json::array();
    for (const CatalogEntry& e : doc.certificates) {
        nlohmann::ordered_json entry;
        entry["id"] = e.id;
        entry["file"] = fileOf(e);
        // A given sha256 is written as it is, even when it does not match der.
        entry["sha256"] = e.sha256.empty() ? sha256Hex(e.der) : e.sha256;
        entry["role"] = e.role;
        // An empty issuerId makes the entry its own issuer.
        entry["issuer_id"] = e.issuerId.empty() ? e.id : e.issuerId;
        entry["profiles"] = e.profiles;
        entry["lifecycle"] = e.lifecycle;
        // When unset, the member is left out rather than written as null.
        if (e.cleanupAllowed) entry["cleanup_allowed"] = *e.cleanupAllowed;
        certificates.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["schema"] = doc.schema;
    out["catalog_id"] = doc.id;
    out["version"] = doc.version;
    // By default the catalog is issued one hour ago and expires 30 days (2,592,000 seconds) from
    // now, so it is current when loaded.
    out["issued_at"] = formatUTC(doc.issuedAt.value_or(now.addSeconds(-3600)));
    out["expires_at"] = formatUTC(doc.expiresAt.value_or(now.addSeconds(30 * 86400)));
    out["certificates"] = std::move(certificates);
    return out;
}

void writeCertificateFiles(const std::string& dir, const CatalogDoc& doc) {
    for (const CatalogEntry& e : doc.certificates) {
        if (e.der.empty()) continue;
        // Names that leave the directory are only ever written into the document.
        const std::filesystem::path relative = std::filesystem::path(fileOf(e)).lexically_normal();
        // Checked after normalizing: "sub/../x.der" becomes "x.der" and is written, while
        // "a/../../x.der" becomes "../x.der" and is skipped.
        if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") continue;
        const std::filesystem::path path = std::filesystem::path(dir) / relative;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path.string(), e.der);
    }
}

WrittenCatalog writeCatalogText(const std::string& dir, std::string_view text) {
    // The digest covers exactly the bytes written.
    WrittenCatalog out{dir + "/catalog.json", sha256Hex(asBytes(text))};
    writeFile(out.path, asBytes(text));
    return out;
}

WrittenCatalog writeCatalog(const std::string& dir, const CatalogDoc& doc) {
    writeCertificateFiles(dir, doc);
    // The pin matches only this two-space-indented text.
    return writeCatalogText(dir, toJson(doc).dump(2));
}

}  // namespace vexa::test
