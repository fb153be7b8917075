// The command-line syntax of vexa-certificate-catalog, the common one:
// "--name value" or "--name=value" for options with a value, "--name" for
// switches, "--" ends the options, and everything else is a positional
// argument. "--help" or "-h" anywhere asks for help.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tool.hpp"

namespace vexa::tool {

struct ArgSpec {
    std::set<std::string, std::less<>> valueOptions;  // names without dashes
    std::set<std::string, std::less<>> switches;
    std::set<std::string, std::less<>> repeatable;  // value options that may be given more than once
};

struct Args {
    std::vector<std::string> positionals;
    std::map<std::string, std::string, std::less<>> values;
    std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options, in order given
    std::set<std::string, std::less<>> switches;
    bool help = false;

    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view name) const { return switches.contains(name); }
};

// An unknown option, an option given twice (unless repeatable), or a value option without its
// value is a usage error.
std::variant<Args, UsageError> parseArgs(const std::vector<std::string>& argv, const ArgSpec& spec);

}  // namespace vexa::tool
