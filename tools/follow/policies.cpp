/*
 * Edits Firefox's policies.json as an nlohmann ordered_json document so that it loads, or stops
 * loading, one PKCS #11 module under SecurityDevices, with every other key kept in its original
 * order. Each public function first passes the text through a strict reader that rejects repeated
 * keys, then parses it with nlohmann, then checks the SecurityDevices shape with securityDevices,
 * which also creates missing objects in the caller's copy. When nothing has to change, the
 * original text comes back byte for byte, so the digest the ledger recorded still matches;
 * otherwise the document is rendered again with two-space indentation.
 */
#include "follow/policies.hpp"

#include <nlohmann/json.hpp>

#include "base/codes.hpp"
#include "record/json_read.hpp"

namespace vexa::follow {
namespace {

using Json = nlohmann::ordered_json;

// Every refusal from this file has the form "<followPolicyFileInvalid>: <reason>", which the
// header promises to callers.
std::unexpected<Error> invalid(std::string_view why) {
    return fail(std::string(followPolicyFileInvalid) + ": " + std::string(why));
}

// The document, checked strictly first (one value, no repeated key).
Result<Json> parsePolicies(std::string_view text) {
    // The strict reader catches a repeated key, which nlohmann's parse does not reject; only text
    // that passes both readers is edited.
    if (auto strict = json_detail::Document::read(text); !strict) return invalid(strict.error().text());
    // With allow_exceptions set to false, a parse failure gives a discarded value instead of
    // throwing.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return invalid("not valid JSON");
    if (!doc.is_object()) return invalid("the file is not a JSON object");
    return doc;
}

// The "SecurityDevices" object of a document, made when missing.
Result<Json*> securityDevices(Json& doc) {
    // operator[] on the non-const document inserts a null "policies" when it is missing, which is
    // then made an empty object; the document is the caller's copy, so these insertions reach the
    // file only if it is rendered and written.
    Json& policies = doc["policies"];
    if (policies.is_null()) policies = Json::object();
    if (!policies.is_object()) return invalid("\"policies\" is not an object");
    Json& devices = policies["SecurityDevices"];
    if (devices.is_null()) devices = Json::object();
    if (!devices.is_object()) return invalid("\"SecurityDevices\" is not an object");
    // Only "Add" and "Delete" may appear; any other key means the older form with module names at
    // the top, which is refused rather than mixed with the newer form.
    for (const auto& [key, value] : devices.items()) {
        if (key != "Add" && key != "Delete") return invalid("\"SecurityDevices\" is in its older form");
    }
    if (devices.contains("Add") && !devices["Add"].is_object()) {
        return invalid("\"SecurityDevices.Add\" is not an object");
    }
    if (devices.contains("Delete")) {
        const Json& names = devices["Delete"];
        if (!names.is_array()) return invalid("\"SecurityDevices.Delete\" is not a list");
        for (const Json& entry : names) {
            if (!entry.is_string()) return invalid("\"SecurityDevices.Delete\" holds something that is not a name");
        }
    }
    return &devices;
}

// ensure_ascii false keeps non-ASCII characters as they are, and the strict error handler makes
// dump throw on invalid UTF-8 instead of replacing it; a newline ends the file.
std::string render(const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::strict) + "\n"; }

// Removes every occurrence of name from "Delete" and erases an emptied "Delete", so following
// again after an undo loads the module again; the entries are known to be strings because
// securityDevices checked them.
void dropName(Json& devices, std::string_view name) {
    if (!devices.contains("Delete")) return;
    Json& names = devices["Delete"];
    Json kept = Json::array();
    for (const Json& entry : names) {
        if (entry.get<std::string>() != name) kept.push_back(entry);
    }
    names = std::move(kept);
    if (names.empty()) devices.erase("Delete");
}

}  // namespace

// policiesLoad is checked first, so a file already in the wanted state is returned as it is even
// if rendering would change its layout. Otherwise it starts from the parsed file, or from an empty
// object when there is no file, then sets Add[name] and takes name out of Delete. Example: no
// file, name m, library /l gives {"policies":{"SecurityDevices":{"Add":{"m":"/l"}}}}.
Result<PolicyEdit> policiesLoading(std::optional<std::string_view> current, std::string_view name,
                                   std::string_view library) {
    // Already loading it: the file stays exactly as it is.
    if (current && policiesLoad(*current, name, library)) {
        return PolicyEdit{.text = std::string(*current), .changed = false};
    }
    Json doc = Json::object();
    if (current) {
        auto parsed = parsePolicies(*current);
        if (!parsed) return fail(parsed.error());
        doc = std::move(*parsed);
    }
    auto devices = securityDevices(doc);
    if (!devices) return fail(devices.error());
    Json& add = (**devices)["Add"];
    if (add.is_null()) add = Json::object();
    const std::string key(name);
    // An existing Add entry of this name that is not the same library string belongs to another
    // module setup and is refused, not overwritten.
    if (add.contains(key) && !(add[key].is_string() && add[key].get<std::string>() == library)) {
        return invalid(R"("SecurityDevices.Add" loads another library as ")" + key + "\"");
    }
    add[key] = std::string(library);
    dropName(**devices, name);
    return PolicyEdit{.text = render(doc), .changed = true};
}

// Removes name from Add and makes sure it is listed in Delete. changed stays false only when name
// was absent from Add and already in Delete (an earlier undo was already applied), and then the
// original text is returned.
Result<PolicyEdit> policiesUnloading(std::string_view current, std::string_view name) {
    auto parsed = parsePolicies(current);
    if (!parsed) return fail(parsed.error());
    Json doc = std::move(*parsed);
    auto devices = securityDevices(doc);
    if (!devices) return fail(devices.error());
    Json& deviceObject = **devices;
    const std::string key(name);
    bool changed = false;
    if (deviceObject.contains("Add") && deviceObject["Add"].contains(key)) {
        deviceObject["Add"].erase(key);
        if (deviceObject["Add"].empty()) deviceObject.erase("Add");
        changed = true;
    }
    // A missing Delete is created here as an empty list and filled just below, so it is never left
    // empty in the result.
    Json& names = deviceObject["Delete"];
    if (names.is_null()) names = Json::array();
    bool listed = false;
    for (const Json& entry : names) listed = listed || entry.get<std::string>() == name;
    if (!listed) {
        names.push_back(key);
        changed = true;
    }
    if (!changed) return PolicyEdit{.text = std::string(current), .changed = false};
    return PolicyEdit{.text = render(doc), .changed = true};
}

// Read-only test: true only when Add[name] is exactly the library string and name is not also
// listed in Delete. Any parse or shape problem gives false rather than an error. It never calls
// securityDevices, so it does not reject the older SecurityDevices form.
bool policiesLoad(std::string_view current, std::string_view name, std::string_view library) {
    auto parsed = parsePolicies(current);
    if (!parsed) return false;
    const Json* policies = parsed->contains("policies") ? &(*parsed)["policies"] : nullptr;
    if (policies == nullptr || !policies->is_object() || !policies->contains("SecurityDevices")) return false;
    const Json& devices = (*policies)["SecurityDevices"];
    if (!devices.is_object() || !devices.contains("Add") || !devices["Add"].is_object()) return false;
    const Json& add = devices["Add"];
    const std::string key(name);
    if (!add.contains(key) || !add[key].is_string() || add[key].get<std::string>() != library) return false;
    if (devices.contains("Delete") && devices["Delete"].is_array()) {
        for (const Json& entry : devices["Delete"]) {
            if (entry.is_string() && entry.get<std::string>() == name) return false;
        }
    }
    return true;
}

}  // namespace vexa::follow
