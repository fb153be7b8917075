// `build`: a catalog directory from a publisher's manifest.
//
// The manifest is one JSON object, read with the catalog's own strict rules
// (no repeated or unknown key, nothing after the object):
//
//   {
//     "schema": "VEXA.CertificateCatalogManifest.v1",
//     "catalog_id": "example",
//     "version": 3,
//     "issued_at": "2026-01-01T00:00:00Z",      optional: the build's time
//     "expires_at": "2027-01-01T00:00:00Z",
//     "certificates": [
//       {"id": "example-root", "source": "certs/root.pem", "role": "root",
//        "profiles": ["standard"], "lifecycle": "active"},
//       {"id": "example-issuing", "source": "certs/issuing.der",
//        "role": "intermediate", "issuer_id": "example-root",
//        "profiles": ["standard"], "lifecycle": "retired",
//        "cleanup_allowed": true}
//     ]
//   }
//
// "source" is a PEM (one CERTIFICATE block) or DER file, relative to the
// manifest's directory or absolute. A root's "issuer_id" may be left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "record/field_table.hpp"

namespace vexa::tool {

inline constexpr std::string_view manifestSchema = "VEXA.CertificateCatalogManifest.v1";
inline constexpr std::int64_t manifestBound = 1048576;
// A PEM source is about 4/3 of its DER, plus framing and any text around it.
inline constexpr std::int64_t sourceBound = std::int64_t{4} * 131072;

struct ManifestCertificate {
    std::string ID;
    std::string Source;
    Word<vexa::Role> Role;
    std::string IssuerID;
    std::vector<Word<Profile>> Profiles;
    Word<vexa::Lifecycle> Lifecycle;
    bool CleanupAllowed = false;

    static constexpr auto jsonFields() {
        using C = ManifestCertificate;
        return std::tuple{field("id", &C::ID),
                          field("source", &C::Source),
                          field("role", &C::Role),
                          field("issuer_id", &C::IssuerID),
                          field("profiles", &C::Profiles),
                          field("lifecycle", &C::Lifecycle),
                          field("cleanup_allowed", &C::CleanupAllowed)};
    }
};

struct Manifest {
    std::string Schema;
    std::string ID;
    std::int64_t Version = 0;
    Time IssuedAt;
    Time ExpiresAt;
    std::vector<ManifestCertificate> Certificates;

    static constexpr auto jsonFields() {
        using M = Manifest;
        return std::tuple{field("schema", &M::Schema),        field("catalog_id", &M::ID),
                          field("version", &M::Version),      field("issued_at", &M::IssuedAt),
                          field("expires_at", &M::ExpiresAt), field("certificates", &M::Certificates)};
    }
};

struct Built {
    std::string directory;  // absolute
    std::string catalog;    // directory + "/catalog.json"
    std::string sha256;     // the catalog's pin
};

// Reads the manifest, builds the catalog in a staging directory beside
// `outDir`, verifies it exactly as an installer would at `now`, and only
// then gives it the name `outDir`, which must not exist. Errors name the
// manifest, the entry and the rule.
Result<Built> buildCatalog(const std::string& manifestPath, const std::string& outDir, const Time& now);

}  // namespace vexa::tool
