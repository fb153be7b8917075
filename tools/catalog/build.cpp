/*
 * Builds a catalog directory from a manifest: the manifest is read and its shape and times
 * checked, each source certificate is read and reduced to DER, and the entries are put in
 * issuer-first order. The catalog JSON plus a line feed is encoded once, and its SHA-256 digest
 * becomes the pin. Certificate files and catalog.json go into a staging directory, which the
 * installer's own loader then verifies against that pin and whose profile selection must be
 * usable; only then is it published at the target, and any failure after staging removes the
 * staging tree.
 */
#include "build.hpp"

#include <algorithm>
#include <set>

#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "catalog/input.hpp"
#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "output.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"
#include "selection_verdict.hpp"
#include "tool.hpp"

namespace vexa::tool {

namespace {

constexpr std::string_view catalogFileName = "catalog.json";

// Errors of the manifest read: "<manifest>: <where>: <what>".
struct Reporter {
    // The path as the user gave it, so messages name the manifest the way it was typed.
    std::string manifest;

    std::unexpected<Error> at(std::string_view where, std::string_view what) const {
        return fail(manifest + ": " + std::string(where) + ": " + std::string(what));
    }
    std::unexpected<Error> rule(std::string_view where, std::string_view code) const {
        // Turns a rule code into its description, giving messages such as "<manifest>: catalog_id:
        // <description of the code>".
        return at(where, describe(Error::code(std::string(code))));
    }
    static std::string entry(const ManifestCertificate& c, std::size_t index) {
        // An entry without an id is named by its 1-based place, so the first one is "#1".
        return "certificate " + (c.ID.empty() ? "#" + std::to_string(index + 1) : quoteJson(c.ID));
    }
};

// The DER of a source file: a PEM file holding exactly one CERTIFICATE
// block, or the file's bytes as they are.
Result<Bytes> certificateDER(const std::string& path, const Bytes& bytes) {
    const auto block = decodePem(bytes);
    // Bytes that decodePem does not accept as PEM are taken to be DER as they are; the installer's
    // loader examines them later.
    if (!block) return bytes;
    if (block->Block.Type != "CERTIFICATE") return fail(path + ": the PEM block is not a CERTIFICATE");
    // What follows the first block must not decode as another block, so two concatenated
    // certificates are refused rather than one being dropped.
    if (decodePem(block->Rest)) return fail(path + ": more than one PEM block; give one certificate per file");
    return block->Block.Data;
}

// Catalog order: the manifest's order, except that a certificate whose
// issuer comes later in the manifest moves behind it, so every issuer
// stands before what it issued. Certificates caught in a cycle or naming a
// missing issuer keep their order at the end, for verification to report.
std::vector<std::size_t> issuerFirstOrder(const Manifest& m) {
    std::vector<std::size_t> order;
    std::set<std::string, std::less<>> placed;
    std::vector<bool> done(m.Certificates.size(), false);
    // Repeats passes until one places nothing. With the fixture manifest (intermediate, then
    // root): pass one skips the intermediate, whose issuer is not yet placed, and places the
    // self-issued root; pass two places the intermediate; pass three places nothing, giving order
    // [1, 0].
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < m.Certificates.size(); ++i) {
            const ManifestCertificate& c = m.Certificates[i];
            if (done[i]) continue;
            // A root counts as self-issued only because composeCatalog has already set an empty
            // IssuerID to its own ID; otherwise it would wait on an issuer named "" and fall to
            // the end.
            if (c.IssuerID != c.ID && !placed.contains(c.IssuerID)) continue;
            order.push_back(i);
            placed.insert(c.ID);
            done[i] = true;
            progress = true;
        }
    }
    // Leftovers keep their manifest order, so every index appears exactly once in the result.
    for (std::size_t i = 0; i < m.Certificates.size(); ++i) {
        if (!done[i]) order.push_back(i);
    }
    return order;
}

Status checkManifestShape(const Reporter& r, const Manifest& m, const Time& now) {
    if (m.Schema != manifestSchema) return r.at("schema", "must be " + quoteJson(manifestSchema));
    if (!validIdentifier(m.ID)) return r.rule("catalog_id", catalogShapeInvalid);
    if (m.Version < 1) return r.at("version", std::string(catalogShapeInvalid) + " (version must be at least 1)");
    if (m.Certificates.empty() || m.Certificates.size() > maxCatalogCertificates) {
        return r.at("certificates", std::string(catalogShapeInvalid) + " (1 to 64 certificates)");
    }
    // A zero time means expires_at was absent from the manifest.
    if (m.ExpiresAt.isZero()) return r.at("expires_at", "missing");
    if (!before(m.IssuedAt, m.ExpiresAt)) {
        return r.at("expires_at", std::string(catalogTimeInvalid) + " (must be after issued_at)");
    }
    if (!before(now, m.ExpiresAt)) return r.at("expires_at", std::string(catalogTimeInvalid) + " (already passed)");
    // issued_at may lie ahead of now by up to issuedAtTolerance seconds, allowing for clocks
    // slightly apart.
    if (after(m.IssuedAt, now.addSeconds(issuedAtTolerance))) {
        return r.at("issued_at", std::string(catalogTimeInvalid) + " (more than 5 minutes in the future)");
    }
    // Identifiers name the output files, so they are settled before any file is written.
    std::set<std::string, std::less<>> ids;
    for (std::size_t i = 0; i < m.Certificates.size(); ++i) {
        const ManifestCertificate& c = m.Certificates[i];
        // ids collects each id, so a second certificate with the same id is refused; that keeps
        // the file names "<id>.der" distinct.
        if (!validIdentifier(c.ID) || !ids.insert(c.ID).second) {
            return r.rule(Reporter::entry(c, i) + ": id", certificateIdOrPinInvalid);
        }
        if (c.Source.empty()) return r.at(Reporter::entry(c, i) + ": source", "missing");
    }
    return {};
}

Result<Catalog> composeCatalog(const Reporter& r, Manifest& m, const std::string& manifestDir, const Time& now,
                               std::vector<Bytes>& ders) {
    // An absent issued_at becomes now, cut to whole seconds.
    Catalog catalog{.Schema = std::string(catalogSchema),
                    .ID = m.ID,
                    .Version = m.Version,
                    .IssuedAt = m.IssuedAt.isZero() ? Time::fromUnix(now.unixSeconds) : m.IssuedAt.inUTC(),
                    .ExpiresAt = m.ExpiresAt.inUTC(),
                    .Certificates = {}};
    for (std::size_t i = 0; i < m.Certificates.size(); ++i) {
        ManifestCertificate& c = m.Certificates[i];
        // Relative sources resolve against the manifest's directory, not the working directory.
        const std::string source = isAbsolute(c.Source) ? cleanPath(c.Source) : joinPath(manifestDir, c.Source);
        auto bytes = readRegular(source, sourceBound);
        if (!bytes) return r.at(Reporter::entry(c, i) + ": source", source + ": " + bytes.error().text());
        auto der = certificateDER(source, *bytes);
        if (!der) return r.at(Reporter::entry(c, i) + ": source", der.error().text());
        if (der->size() > static_cast<std::size_t>(certificateBound)) {
            return r.at(Reporter::entry(c, i) + ": source", source + ": larger than 131072 bytes of DER");
        }
        // This writes into the manifest, which is why m is not const, and it must happen before
        // issuerFirstOrder reads IssuerID.
        if (c.Role == Role::root && c.IssuerID.empty()) c.IssuerID = c.ID;
        // ders is filled in manifest order, so ders[i] belongs to m.Certificates[i] whatever
        // catalog order follows.
        ders.push_back(*der);
    }
    for (std::size_t i : issuerFirstOrder(m)) {
        const ManifestCertificate& c = m.Certificates[i];
        // Each file is named after its id, which checkManifestShape has already found valid and
        // unique.
        catalog.Certificates.push_back(Certificate{.ID = c.ID,
                                                   .File = c.ID + ".der",
                                                   .SHA256 = digest(ders[i]),
                                                   .Role = c.Role,
                                                   .IssuerID = c.IssuerID,
                                                   .Profiles = c.Profiles,
                                                   .Lifecycle = c.Lifecycle,
                                                   .CleanupAllowed = c.CleanupAllowed,
                                                   .DER = ders[i],
                                                   .Parsed = std::nullopt});
    }
    return catalog;
}

// Certificate files first, catalog.json last; the first failed write stops the loop and leaves the
// removal of the staging tree to the caller.
Status writeCatalog(const std::string& staging, const Catalog& catalog, const std::string& text) {
    for (const Certificate& c : catalog.Certificates) {
        if (auto ok = writeNewFile(joinPath(staging, c.File), c.DER, 0644); !ok) return ok;
    }
    return writeNewFile(joinPath(staging, catalogFileName), asBytes(text), 0644);
}

}  // namespace

Result<Built> buildCatalog(const std::string& manifestPath, const std::string& outDir, const Time& now) {
    auto manifestFile = absolutePath(manifestPath);
    if (!manifestFile) return fail(manifestFile.error());
    auto target = absolutePath(outDir);
    if (!target) return fail(target.error());
    const Reporter r{manifestPath};

    auto bytes = readRegular(*manifestFile, manifestBound);
    if (!bytes) return fail(manifestPath + ": " + bytes.error().text());
    Manifest manifest;
    if (auto decoded = decodeClosed(asText(*bytes), manifest); !decoded) {
        return fail(manifestPath + ": " + decoded.error().text());
    }
    if (auto ok = checkManifestShape(r, manifest, now); !ok) return fail(ok.error());
    std::vector<Bytes> ders;
    auto catalog = composeCatalog(r, manifest, parentDir(*manifestFile), now, ders);
    if (!catalog) return fail(catalog.error());
    const std::string text = encodeJson(*catalog) + "\n";
    // The pin covers the exact bytes written, trailing line feed included, so any change in
    // encoding changes the pin.
    const std::string pin = digest(asBytes(text));

    auto staging = makeStagingDirectory(*target);
    if (!staging) return fail(staging.error());
    // From here on each failure removes the staging directory before returning, so nothing
    // half-built stays beside the target.
    const auto discard = [&](Error error) {
        removeTree(*staging);
        return fail(std::move(error));
    };
    if (auto written = writeCatalog(*staging, *catalog, text); !written) return discard(written.error());

    // The installer's own verification of what was just written, with the
    // catalog's own pin and no release pin: what it refuses is never published.
    std::size_t failedEntry = catalog->Certificates.size();
    // failedEntry starts at the count, which means no entry; loadCatalog may set it to the index
    // of the entry it refused, counted in catalog order, the order the files were written in.
    auto verified =
        catalog_detail::loadCatalog(joinPath(*staging, catalogFileName), pin, "", "", now, "", &failedEntry);
    if (!verified) {
        if (failedEntry < catalog->Certificates.size()) {
            const std::string& id = catalog->Certificates[failedEntry].ID;
            return discard(
                Error::code(manifestPath + ": certificate " + quoteJson(id) + ": " + describe(verified.error())));
        }
        return discard(Error::code(manifestPath + ": " + describe(verified.error())));
    }
    // The verified catalog's profile selection must be usable, or the whole build is refused.
    if (auto usable = profilesUsable(selectProfiles(*verified)); !usable) {
        return discard(Error::code(manifestPath + ": " + usable.error().text()));
    }
    // Only a staging directory that passed both checks reaches publishDirectory, which is given
    // mode 0755.
    if (auto published = publishDirectory(*staging, *target, 0755); !published) return discard(published.error());
    // Returns the target directory, the catalog path within it, and the pin of its bytes.
    return Built{.directory = *target, .catalog = joinPath(*target, catalogFileName), .sha256 = pin};
}

}  // namespace vexa::tool
