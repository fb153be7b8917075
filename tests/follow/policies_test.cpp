// The policy file edits and the reading of an NSS database's module list.
#include "follow/policies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "follow/follow.hpp"

namespace vexa::follow {
namespace {

using Json = nlohmann::ordered_json;

// The policy entry's name; it must match the key used in the Add map and in the Delete list.
constexpr std::string_view name = "VEXA system trust store";
constexpr std::string_view library = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

// Loading must keep every unrelated policy and value, including non-ASCII strings, and unloading
// must leave a Delete entry rather than the original file.
TEST(Policies, LoadingKeepsEveryOtherPolicyAndIsUndoneToTheDeleteForm) {
    const std::string before = R"({"policies": {"DisableTelemetry": true,
        "SecurityDevices": {"Add": {"Smartcard": "/usr/lib/opensc-pkcs11.so"}},
        "Preferences": {"a.b": {"Value": 1.5, "Status": "locked"}}}, "x": [1, "é"]})";
    auto loaded = policiesLoading(before, name, library);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->changed);
    const Json after = Json::parse(loaded->text);
    Json expected = Json::parse(before);
    // ordered_json compares objects in insertion order, so this also checks that key order
    // survives and that the new name follows the existing Smartcard entry.
    expected["policies"]["SecurityDevices"]["Add"][std::string(name)] = std::string(library);
    EXPECT_EQ(after, expected);
    // policiesLoad reports whether the text already loads `name` from `library`.
    EXPECT_TRUE(policiesLoad(loaded->text, name, library));

    // A second run changes nothing, not even the layout.
    auto again = policiesLoading(loaded->text, name, library);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->text, loaded->text);

    auto undone = policiesUnloading(loaded->text, name);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_TRUE(undone->changed);
    Json residue = Json::parse(before);
    // The Add entry is removed and Delete names it, while Smartcard stays in Add.
    residue["policies"]["SecurityDevices"]["Delete"] = Json::array({std::string(name)});
    EXPECT_EQ(Json::parse(undone->text), residue);
    EXPECT_FALSE(policiesLoad(undone->text, name, library));
    // Unloading an already-unloaded text reports no change.
    EXPECT_FALSE(policiesUnloading(undone->text, name)->changed);

    // Following again takes the name out of Delete.
    auto back = policiesLoading(undone->text, name, library);
    ASSERT_TRUE(back);
    // Loading again restores exactly the loaded form, with no Delete key left over.
    EXPECT_EQ(Json::parse(back->text), Json::parse(loaded->text));
}

TEST(Policies, ANewFileHoldsOnlyTheEntry) {
    // With no existing file, the result contains only the path to this one entry.
    auto made = policiesLoading(std::nullopt, name, library);
    ASSERT_TRUE(made);
    EXPECT_EQ(Json::parse(made->text),
              Json::parse(R"({"policies": {"SecurityDevices": {"Add": {"VEXA system trust store": ")" +
                          std::string(library) + "\"}}}}"));
    auto undone = policiesUnloading(made->text, name);
    ASSERT_TRUE(undone);
    // An Add map that becomes empty is dropped entirely, unlike the Smartcard case above, where
    // Add remains.
    EXPECT_EQ(Json::parse(undone->text),
              Json::parse(R"({"policies": {"SecurityDevices": {"Delete": ["VEXA system trust store"]}}})"));
}

// Any text that cannot be edited without loss or ambiguity is refused rather than rewritten:
// repeated keys, the flat name-to-path form, trailing data, and a name already bound to another
// library.
TEST(Policies, FilesThatCannotBeMergedAreRefused) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"{\"policies\": {}", "truncated"},
        {"[]", "not an object"},
        {R"({"policies": {"A": 1, "A": 2}})", "repeated key"},
        {R"({"policies": []})", "policies not an object"},
        {R"({"policies": {"SecurityDevices": "x"}})", "SecurityDevices not an object"},
        {R"({"policies": {"SecurityDevices": {"Card": "/lib/x.so"}}})", "older form"},
        {R"({"policies": {"SecurityDevices": {"Add": []}}})", "Add not an object"},
        {R"({"policies": {"SecurityDevices": {"Delete": [1]}}})", "Delete not names"},
        {R"({"policies": {"SecurityDevices": {"Add": {"VEXA system trust store": "/other.so"}}}})",
         "the name loads another library"},
        {"{} {}", "trailing data"},
    };
    for (const auto& c : cases) {
        auto loaded = policiesLoading(std::string_view(c.text), name, library);
        ASSERT_FALSE(loaded) << c.why;
        // Every refusal carries this code as a prefix, whatever the cause.
        EXPECT_TRUE(loaded.error().text().starts_with("FOLLOW_POLICY_FILE_INVALID: "))
            << c.why << ": " << loaded.error().text();
    }
}

// Blocks are separated by blank lines; the name must match a whole name line within a block, and
// that block's library and parameters are returned.
TEST(Pkcs11Txt, TheModuleIsFoundByItsNameInItsOwnBlock) {
    const std::string text =
        "library=\nname=NSS Internal PKCS #11 Module\nparameters=configdir='sql:db' certPrefix=''\n"
        "NSS=Flags=internal,critical trustOrder=75\n\n"
        "library=/lib/a.so\nname=Other\nparameters=paths=/x\n\n"
        "library=/lib/p11-kit-trust.so\nname=VEXA managed roots\nparameters=paths=/a.crt:/b.crt\n"
        "NSS=trustOrder=100    \n";
    auto found = findModule(text, "VEXA managed roots");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->library, "/lib/p11-kit-trust.so");
    EXPECT_EQ(found->parameters, "paths=/a.crt:/b.crt");
    EXPECT_EQ(findModule(text, "Other")->parameters, "paths=/x");
    // A name prefix does not match, and neither does an empty text.
    EXPECT_FALSE(findModule(text, "VEXA"));
    EXPECT_FALSE(findModule("", "VEXA managed roots"));
    // moduleParameters joins the paths with ':' after "paths=", producing the same value that
    // findModule reads back.
    EXPECT_EQ(moduleParameters({"/a.crt", "/b.crt"}), "paths=/a.crt:/b.crt");
}

}  // namespace
}  // namespace vexa::follow
