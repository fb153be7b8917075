// Firefox's enterprise policy file (policies.json): the one entry this
// program owns in it, "SecurityDevices" loading a PKCS #11 module, added and
// taken out again without changing any other policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa::follow {

// The policy file's new text, and whether it differs from the old one.
struct PolicyEdit {
    std::string text;
    bool changed = false;
};

// The file with `SecurityDevices.Add[name] = library` (and `name` out of
// `SecurityDevices.Delete`). `current` is the file's text, nullopt when there
// is none. Refused with "FOLLOW_POLICY_FILE_INVALID: <why>": text that is not
// exactly one JSON object (a repeated key included, which Firefox would read
// as its last value), "policies" or "SecurityDevices" that is not an object,
// "SecurityDevices" in its older form (names at its top), "Add" that is not an
// object or "Delete" that is not a list of names, and an "Add" entry of that
// name that loads another library.
Result<PolicyEdit> policiesLoading(std::optional<std::string_view> current, std::string_view name,
                                   std::string_view library);

// The file with `name` out of `SecurityDevices.Add` (an emptied "Add" goes)
// and in `SecurityDevices.Delete`, which is what makes Firefox take the
// module out of every profile at its next start. The same refusals.
Result<PolicyEdit> policiesUnloading(std::string_view current, std::string_view name);

// Whether the file loads `library` under `name` (false for a file that
// cannot be read as a policy file).
bool policiesLoad(std::string_view current, std::string_view name, std::string_view library);

}  // namespace vexa::follow
