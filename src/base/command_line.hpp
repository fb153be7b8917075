// The parsed command line: one plain value that main owns and hands on by
// copy to the run and, through it, to the elevated child's launcher. Beside
// it, the one table of the options: the parser defines each option from its
// row, and the elevated child's command line is built from the same rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/command.hpp"
#include "base/profile.hpp"
#include "base/scope.hpp"
#include "base/vocabulary.hpp"

namespace vexa {

struct Options {
    // The command once parsing succeeded; a refused one is kept as given, for
    // the receipt of the refused run to show.
    Word<vexa::Command> Command;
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

// How an option reaches the elevated child.
enum class ToChild : std::uint8_t {
    always,         // with the child's value; a boolean one as "--name" when true
    whenGiven,      // only when its value is not empty
    withSignature,  // whenever the signature travels, even empty, so that the child
                    // refuses or accepts exactly what this process did
    never,          // not at all: it concerns this process only
};

// One option: written -name or --name, either text or boolean. A text
// option is read and written as text through `read` and `write`, whatever
// its member holds (a string, or a word of a closed vocabulary kept as given
// when it is outside it); a boolean one is `boolean` and defaults to false.
struct OptionRow {
    std::string_view name;
    std::string (*read)(const Options&) = nullptr;
    void (*write)(Options&, std::string_view) = nullptr;
    bool Options::*boolean = nullptr;
    std::string_view defaultValue;  // of a text option; the catalog's is set by the parser
    ToChild toChild = ToChild::never;
    std::string_view help;

    bool isText() const noexcept { return read != nullptr; }
};

namespace options_detail {
template <auto member>
std::string readText(const Options& options) {
    const auto& value = options.*member;
    if constexpr (isWord<std::remove_cvref_t<decltype(value)>>::value) {
        return std::string(value.text());
    } else {
        return value;
    }
}

template <auto member>
void writeText(Options& options, std::string_view text) {
    auto& value = options.*member;
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (isWord<Value>::value) {
        value = Value::parse(text);
    } else {
        value = std::string(text);
    }
}
}  // namespace options_detail

template <auto member>
constexpr OptionRow textOption(std::string_view name, std::string_view defaultValue, ToChild toChild,
                               std::string_view help) {
    return {name, &options_detail::readText<member>, &options_detail::writeText<member>, nullptr, defaultValue, toChild,
            help};
}

constexpr OptionRow booleanOption(std::string_view name, bool Options::*member, ToChild toChild,
                                  std::string_view help) {
    return {name, nullptr, nullptr, member, {}, toChild, help};
}

// Every option, in the order the elevated child receives them. The child
// works at the system scope, knows it is the child and writes its receipt
// into the transport file; the operator's receipt file is written by this
// process, and a dry run or a run told not to elevate never starts a child.
inline constexpr std::array optionTable{
    textOption<&Options::Catalog>("catalog", "", ToChild::always, "pinned local catalog; no network download"),
    textOption<&Options::Profile>("profile", "standard", ToChild::always, "standard or explicit pqc"),
    textOption<&Options::Scope>("scope", scopeAuto, ToChild::always,
                                "system default; auto permits fallback on elevation denial/unavailability"),
    booleanOption("elevated-child", &Options::Elevated, ToChild::always, "internal: avoid recursive elevation"),
    textOption<&Options::Transport>("transport-receipt", "", ToChild::always,
                                    "internal: new public elevation result file"),
    textOption<&Options::Pin>("catalog-sha256", "", ToChild::whenGiven,
                              "exact catalog SHA256 (release binaries have a compiled pin)"),
    textOption<&Options::Signature>("catalog-signature", "", ToChild::whenGiven,
                                    "optional detached raw Ed25519 signature"),
    textOption<&Options::PublicKey>("catalog-public-key", "", ToChild::withSignature,
                                    "hex pinned Ed25519 verification key"),
    textOption<&Options::Receipt>("receipt", "", ToChild::never,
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
