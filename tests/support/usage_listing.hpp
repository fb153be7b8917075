// The usage listing the command line prints, as the tests expect it: every
// option in name order with its help text, and the default catalog path
// (beside the executable under test) given by the caller.
#pragma once

#include <string>
#include <string_view>

namespace vexa::test {

inline std::string expectedUsageListing(std::string_view defaultCatalog) {
    return "Usage of VEXA Certificate Installer:\n"
           "  -catalog string\n"
           "    \tpinned local catalog; no network download (default \"" +
           std::string(defaultCatalog) +
           "\")\n"
           "  -catalog-public-key string\n"
           "    \thex pinned Ed25519 verification key\n"
           "  -catalog-sha256 string\n"
           "    \texact catalog SHA256 (release binaries have a compiled pin)\n"
           "  -catalog-signature string\n"
           "    \toptional detached raw Ed25519 signature\n"
           "  -dry-run\n"
           "    \tplan without modifying trust or managed state\n"
           "  -elevated-child\n"
           "    \tinternal: avoid recursive elevation\n"
           "  -no-elevate\n"
           "    \tskip elevation; auto will use current-user/app fallback\n"
           "  -profile string\n"
           "    \tstandard or explicit pqc (default \"standard\")\n"
           "  -receipt string\n"
           "    \twrite receipt to a new file; never overwrite existing evidence\n"
           "  -scope string\n"
           "    \tsystem default; auto permits fallback on elevation denial/unavailability (default \"auto\")\n"
           "  -transport-receipt string\n"
           "    \tinternal: new public elevation result file\n";
}

}  // namespace vexa::test
