// The parsed command line: one plain value that main owns and hands on by
// copy to the run and, through it, to the elevated child's launcher. Beside
// it, the one table of the options: the parser defines each option from its
// row, and the elevated child's command line is built from the same rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/scope.hpp"

namespace vexa {

struct Options {
    std::string Command;    // "verify", "status", "plan", "install" or "cleanup"
    std::string Catalog;    // catalog file; absolute once parsing succeeded
    std::string Pin;        // --catalog-sha256 exactly as given; empty when not given
    std::string Signature;  // detached Ed25519 signature file; empty or absolute
    std::string PublicKey;  // hexadecimal Ed25519 key exactly as given (not a path)
    std::string Profile;    // "standard" or "pqc"
    std::string Scope;      // "auto", "system" or "user"
    std::string Receipt;    // receipt file to create; empty or absolute
    std::string Transport;  // transport receipt of an elevated child; empty or absolute
    bool DryRun = false;
    bool NoElevate = false;
    bool Elevated = false;  // this process is an elevated child

    bool operator==(const Options&) const = default;
};

// How an option reaches the elevated child.
enum class ToChild : std::uint8_t {
    always,         // with the child's value; a boolean one as "--name" when true
    whenGiven,      // only when its value is not empty
    withSignature,  // whenever the signature travels, even empty, so that the child
                    // refuses or accepts exactly what this process did
    never,          // not at all: it concerns this process only
};

// One option: written -name or --name, either text or boolean (one of the
// two members is set). A boolean option defaults to false.
struct OptionRow {
    std::string_view name;
    std::string Options::*text = nullptr;
    bool Options::*boolean = nullptr;
    std::string_view defaultValue;  // of a text option; the catalog's is set by the parser
    ToChild toChild = ToChild::never;
    std::string_view help;
};

constexpr OptionRow textOption(std::string_view name, std::string Options::*member, std::string_view defaultValue,
                               ToChild toChild, std::string_view help) {
    return {name, member, nullptr, defaultValue, toChild, help};
}

constexpr OptionRow booleanOption(std::string_view name, bool Options::*member, ToChild toChild,
                                  std::string_view help) {
    return {name, nullptr, member, {}, toChild, help};
}

// Every option, in the order the elevated child receives them. The child
// works at the system scope, knows it is the child and writes its receipt
// into the transport file; the operator's receipt file is written by this
// process, and a dry run or a run told not to elevate never starts a child.
inline constexpr std::array optionTable{
    textOption("catalog", &Options::Catalog, "", ToChild::always, "pinned local catalog; no network download"),
    textOption("profile", &Options::Profile, "standard", ToChild::always, "standard or explicit pqc"),
    textOption("scope", &Options::Scope, scopeAuto, ToChild::always,
               "system default; auto permits fallback on elevation denial/unavailability"),
    booleanOption("elevated-child", &Options::Elevated, ToChild::always, "internal: avoid recursive elevation"),
    textOption("transport-receipt", &Options::Transport, "", ToChild::always,
               "internal: new public elevation result file"),
    textOption("catalog-sha256", &Options::Pin, "", ToChild::whenGiven,
               "exact catalog SHA256 (release binaries have a compiled pin)"),
    textOption("catalog-signature", &Options::Signature, "", ToChild::whenGiven,
               "optional detached raw Ed25519 signature"),
    textOption("catalog-public-key", &Options::PublicKey, "", ToChild::withSignature,
               "hex pinned Ed25519 verification key"),
    textOption("receipt", &Options::Receipt, "", ToChild::never,
               "write receipt to a new file; never overwrite existing evidence"),
    booleanOption("dry-run", &Options::DryRun, ToChild::never, "plan without modifying trust or managed state"),
    booleanOption("no-elevate", &Options::NoElevate, ToChild::never,
                  "skip elevation; auto will use current-user/app fallback"),
};

// The elevated child's command line (without the program): the command,
// then the options of the table in its order as the child runs with them:
// the catalog, the profile, the system scope, the child marker and the
// transport receipt path; then the pin, and the signature with its public
// key, each only when given. Dry run, no-elevate and the operator's receipt
// file are never passed on.
std::vector<std::string> childArguments(const Options& options, std::string_view transportPath);

}  // namespace vexa
