// The parsed command line: one plain value that main owns and hands on by
// copy to the run and, through it, to the elevated child's launcher.
#pragma once

#include <string>

#include "core/records.hpp"
#include "core/scope.hpp"
#include "core/vocabulary.hpp"

namespace vexa {

struct Options {
    std::string Command;    // "verify", "status", "plan", "install" or "cleanup"
    std::string Catalog;    // catalog file; absolute once parsing succeeded
    std::string Pin;        // --catalog-sha256 exactly as given; empty when not given
    std::string Signature;  // detached Ed25519 signature file; empty or absolute
    std::string PublicKey;  // hexadecimal Ed25519 key exactly as given (not a path)
    // The profile and the scope once parsing succeeded; a refused value is
    // kept as given, for the receipt of the refused run to show.
    Word<vexa::Profile> Profile;
    Word<vexa::Scope> Scope;
    std::string Receipt;    // receipt file to create; empty or absolute
    std::string Transport;  // transport receipt of an elevated child; empty or absolute
    bool DryRun = false;
    bool NoElevate = false;
    bool Elevated = false;  // this process is an elevated child

    bool operator==(const Options&) const = default;
};

}  // namespace vexa
