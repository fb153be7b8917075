/*
 * Tests the strict JSON reader. json_detail::checkClosed screens raw text for duplicate member
 * names, trailing data, misplaced closers, excessive nesting and other syntax errors. decodeClosed
 * runs that screen and then fills a record described by its static jsonFields() tuple. The Doc and
 * Item records put one field of each kind the tests need into one document: strings, 64-bit
 * integers, booleans, Time, a nested record, List, an optional map and a plain map. Errors are
 * compared as text through errorOf. Round trips through encodeJson and a randomized mutation pass
 * tie the reader to the writer and to nlohmann::json's own acceptance.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "record/json_read.hpp"
#include "record/json_write.hpp"
#include "record/shared_records.hpp"

namespace vexa {
namespace {

using namespace std::string_literals;

// Serves as the element of Doc's list and maps and as its nested record. The defaulted equality
// lets whole records be compared in EXPECT_EQ.
struct Item {
    std::string Name;
    std::int64_t Size = 0;

    bool operator==(const Item&) const = default;
    // Each entry pairs a JSON key with a member pointer. The writer emits keys in this tuple's
    // order, as the write tests show.
    static constexpr auto jsonFields() { return std::tuple{field("name", &Item::Name), field("size", &Item::Size)}; }
};

// Gathers one field of each kind the decoder handles, so that one document can exercise them
// together.
struct Doc {
    std::string Schema;
    std::string CatalogID;
    std::string Kind;
    std::int64_t Count = 0;
    bool Enabled = false;
    Time When;
    Item Main;
    // The tests compare this against std::nullopt, so a null list stays distinct from an empty
    // one.
    List<Item> Items;
    // An absent map (null) is distinct from a present empty map ({}), as
    // NullKeepsValuesButMakesListsAndMapsAbsent shows.
    std::optional<std::map<std::string, Item>> Entries;
    // This map has no absent state, so a null value empties it instead.
    std::map<std::string, std::string> Labels;
    // Omit::whenEmpty keeps the writer from emitting this field while it is empty, so fullDoc
    // leaves it empty.
    std::string Note;

    bool operator==(const Doc&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("schema", &Doc::Schema),
                          field("catalog_id", &Doc::CatalogID),
                          field("kind", &Doc::Kind),
                          field("count", &Doc::Count),
                          field("enabled", &Doc::Enabled),
                          field("when", &Doc::When),
                          field("main", &Doc::Main),
                          field("items", &Doc::Items),
                          field("entries", &Doc::Entries),
                          field("labels", &Doc::Labels),
                          field("note", &Doc::Note, Omit::whenEmpty)};
    }
};

// A success yields the marker "(no error)". A test expecting an error code then fails with
// readable text instead of reaching for an error that is not there.
std::string errorOf(const Status& s) { return s ? "(no error)"s : s.error().text(); }

// Builds depth copies of open, then inner, then depth copies of close. For example, depth 3 with
// "[", "0", "]" gives "[[[0]]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    // This is exactly the final length, so the appends below never reallocate.
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

struct CodeCase {
    std::string json;
    std::string code;  // empty: passes the checks
};

// Runs each case through checkClosed alone, without decoding into a record. An empty code expects
// success and prints the error on failure. Any other code must equal the error text exactly.
void expectClosedCheck(const std::vector<CodeCase>& cases) {
    for (const CodeCase& c : cases) {
        const Status s = json_detail::checkClosed(c.json);
        if (c.code.empty()) {
            EXPECT_TRUE(s) << c.json << " -> " << errorOf(s);
        } else {
            EXPECT_EQ(errorOf(s), c.code) << c.json;
        }
    }
}

// Duplicates are judged per object after escapes are resolved. The same name in sibling or nested
// objects is fine. Names that differ by case, by a trailing space or by their code points count as
// different, so this stage neither folds case nor normalizes.
TEST(CheckClosed, DuplicateNamesPerObjectExactly) {
    expectClosedCheck({
        {R"({"a":1,"a":2})", "DUPLICATE_OR_INVALID_JSON_KEY"},
        {R"({"":1,"":2})", "DUPLICATE_OR_INVALID_JSON_KEY"},
        {R"({"a":1,"\u0061":2})", "DUPLICATE_OR_INVALID_JSON_KEY"},  // same name once unescaped
        {R"([1,[{"x":{"b":0,"a":1,"c":{},"a":2}}]])", "DUPLICATE_OR_INVALID_JSON_KEY"},
        {R"({"a":{"a":1},"b":{"a":1}})", ""},
        {R"([{"a":1},{"a":1}])", ""},
        {R"({"a":{"b":{"a":1}}})", ""},
        {R"({"schema":1,"SCHEMA":2,"Schema":3})", ""},
        {R"({"a":1,"a ":2,"\u00e9":3,"e\u0301":4})", ""},
    });
}

// After the first complete value only spaces, tabs, CRs and LFs may follow. Anything else is
// TRAILING_JSON: a second value, a NUL byte, a comment, an invalid byte, or a number that would be
// out of range. A closer with nothing open, or a closer where an array element or a member value
// is due, is INVALID_JSON_DELIMITER.
TEST(CheckClosed, TrailingDataAndDelimiters) {
    expectClosedCheck({
        {"{}  \n", ""},
        {"\t\r\n {} \r\n", ""},
        {"0", ""},
        {"{} {}", "TRAILING_JSON"},
        {"{}x", "TRAILING_JSON"},
        {"{}]", "TRAILING_JSON"},
        {"{}}", "TRAILING_JSON"},
        {"{},", "TRAILING_JSON"},
        {"1 2", "TRAILING_JSON"},
        {"\"a\"\"b\"", "TRAILING_JSON"},
        {"{}\n/* c */", "TRAILING_JSON"},
        {"{}"s + '\0', "TRAILING_JSON"},
        {"{} "s + '\0' + "garbage", "TRAILING_JSON"},
        {"7"s + '\0', "TRAILING_JSON"},
        {"{}\xFF", "TRAILING_JSON"},
        {"{} 1e999", "TRAILING_JSON"},
        {"]", "INVALID_JSON_DELIMITER"},
        {"}", "INVALID_JSON_DELIMITER"},
        {" \n]", "INVALID_JSON_DELIMITER"},
        {"[1,]", "INVALID_JSON_DELIMITER"},
        {"[1 ,\n\t]", "INVALID_JSON_DELIMITER"},
        {"[1,}", "INVALID_JSON_DELIMITER"},
        {"[}", "INVALID_JSON_DELIMITER"},
        {"[[],[1,]]", "INVALID_JSON_DELIMITER"},
        {R"({"a":])", "INVALID_JSON_DELIMITER"},
        {R"({"a": })", "INVALID_JSON_DELIMITER"},
        {R"({"a":[1,})", "INVALID_JSON_DELIMITER"},
    });
}

// Malformed text that is neither of the two cases above keeps the reader's
// own message.
TEST(CheckClosed, OtherSyntaxErrorsAreTheReaders) {
    // A mismatched closer, a trailing comma in an object, bad literals and numbers, a lone
    // surrogate escape, a raw newline or truncated byte in a string, an overflowing exponent and
    // unfinished input all fall outside the two codes above.
    for (const std::string& json : {"[1}"s, "{]"s, R"({"a":1,})"s, R"({"a" ])"s, "[nul]"s, "[-]"s, "[01]"s, "{1:2}"s,
                                    "[\"\\ud800\"]"s, "[\"a\nb\"]"s, "[\"\xC3\"]"s, "[1.5e999]"s, "{"s, "[1,"s}) {
        const std::string error = errorOf(json_detail::checkClosed(json));
        // Reader messages carry the "json: " prefix, and the library's exception tag is removed
        // from them.
        EXPECT_TRUE(error.starts_with("json: ")) << json << " -> " << error;
        EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    }
    // One full message pins the wording, including line and column, for the mismatched array
    // closer at column 3.
    EXPECT_EQ(errorOf(json_detail::checkClosed("[1}")),
              "json: parse error at line 1, column 3: syntax error while parsing array - unexpected '}'; expected ']'");
}

// Empty or whitespace-only text is an end-of-input error, both from checkClosed and from
// decodeClosed. A leading byte order mark is refused with its own message.
TEST(CheckClosed, EmptyDocumentAndByteOrderMark) {
    for (const std::string& json : {""s, "  \n"s}) {
        const std::string error = errorOf(json_detail::checkClosed(json));
        EXPECT_NE(error.find("unexpected end of input"), std::string::npos) << error;
    }
    Doc d;
    EXPECT_NE(errorOf(decodeClosed("", d)).find("unexpected end of input"), std::string::npos);
    EXPECT_NE(errorOf(json_detail::checkClosed("\xEF\xBB\xBF{}")).find("byte order mark"), std::string::npos);
}

TEST(CheckClosed, NestingLimit) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        // Exactly maxJsonDepth levels pass, for arrays and for objects alike. One more level fails
        // with the fixed message naming 10000.
        EXPECT_TRUE(json_detail::checkClosed(nested(maxJsonDepth, open, "0", close))) << open;
        EXPECT_EQ(errorOf(json_detail::checkClosed(nested(maxJsonDepth + 1, open, "0", close))),
                  "json: arrays and objects nested more than 10000 levels deep")
            << open;
    }
    // Far deeper input stops at the limit, without recursion.
    EXPECT_FALSE(json_detail::checkClosed(nested(1000000, "[", "", "]")));

    // The strict pass holds a maximally deep document and lets it go again.
    Doc d;
    // The top object is one level and the items array another, so maxJsonDepth - 1 arrays reach
    // exactly maxJsonDepth levels. The text check passes, and decoding then fails at items' first
    // element, which is an array instead of an Item.
    EXPECT_EQ(errorOf(decodeClosed("{\"items\":" + nested(maxJsonDepth - 1, "[", "", "]") + "}", d)),
              "json: items[0]: expected an object, found an array");
    // Same depth through objects: labels' value under "a" must be a string but is the next nested
    // object.
    EXPECT_EQ(errorOf(decodeClosed("{\"labels\":" + nested(maxJsonDepth - 1, "{\"a\":", "1", "}") + "}", d)),
              "json: labels[\"a\"]: expected a string, found an object");
}

TEST(DecodeClosed, FillsEveryKindOfField) {
    Doc d;
    // Items shows that missing members keep their defaults and a null element becomes a default
    // Item. The two entries keys differ only in case and stay separate, since map keys are data,
    // not field names.
    const Status s = decodeClosed(R"({
      "schema": "s", "catalog_id": "c", "kind": "k", "count": -42, "enabled": true,
      "when": "2026-10-13T10:09:10.5+02:00",
      "main": {"name": "m", "size": 9223372036854775807},
      "items": [{"name": "a"}, {"size": 2}, null],
      "entries": {"root:b": {"name": "b"}, "ROOT:b": {"size": 1}},
      "labels": {"x": "\u00e9\n", "y": ""},
      "note": "<&>"
    })",
                                  d);
    ASSERT_TRUE(s) << errorOf(s);
    EXPECT_EQ(d.Schema, "s");
    EXPECT_EQ(d.CatalogID, "c");
    EXPECT_EQ(d.Kind, "k");
    EXPECT_EQ(d.Count, -42);
    EXPECT_TRUE(d.Enabled);
    // +02:00 is 7200 seconds. 10:09:10.5 at that offset is 08:09:10.5 UTC, the instant fromUnix
    // builds here with half a second of nanoseconds.
    EXPECT_EQ(d.When.offsetSeconds, 7200);
    EXPECT_EQ(d.When.inUTC(), Time::fromUnix(1791878950, 500000000));
    // The largest int64 reaches the nested size field unchanged.
    EXPECT_EQ(d.Main, (Item{"m", 9223372036854775807}));
    EXPECT_EQ(d.Items, (std::vector<Item>{{"a", 0}, {"", 2}, {"", 0}}));
    EXPECT_EQ(d.Entries, (std::map<std::string, Item>{{"root:b", {"b", 0}}, {"ROOT:b", {"", 1}}}));
    EXPECT_EQ(d.Labels, (std::map<std::string, std::string>{{"x", "\xC3\xA9\n"}, {"y", ""}}));
    EXPECT_EQ(d.Note, "<&>");

    // A top-level null leaves the record as it was.
    const Doc before = d;
    EXPECT_TRUE(decodeClosed("null", d));
    EXPECT_EQ(d, before);
}

// An unknown key fails the whole decode, quoted in the message without a path, even inside nested
// records and list elements. With several keys, the first unknown key in document order is named,
// ahead of a type error in a known field between them. Near spellings such as catalogid or
// catalog-id do not match.
TEST(DecodeClosed, UnknownFieldsAreRefusedByName) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {R"({"schema":"x","comment":"hi"})", R"(json: unknown field "comment")"},
        {R"({"zeta":1,"count":"wrong","alpha":2})", R"(json: unknown field "zeta")"},
        {R"({"main":{"name":"m","nme":"x"}})", R"(json: unknown field "nme")"},
        {R"({"items":[{},{"Name":"ok","sizes":1}]})", R"(json: unknown field "sizes")"},
        {R"({"catalogid":"x"})", R"(json: unknown field "catalogid")"},
        {R"({"catalog-id":"x"})", R"(json: unknown field "catalog-id")"},
        {R"({"catalog_\u0131d":"x"})",
         "json: unknown field \"catalog_\xC4\xB1"
         "d\""},  // dotless i
        {R"({"\u017find":"x"})", "json: unknown field \"\xC5\xBFind\""},                 // long s is no k
        {R"({"a\"b\\c\n\u0001\u007f":0})", R"(json: unknown field "a\"b\\c\n\x01\x7f")"},
    };
    for (const Case& c : cases) {
        Doc d;
        EXPECT_EQ(errorOf(decodeClosed(c.json, d)), c.error) << c.json;
    }
}

// A key with no exact match may still match a field after case folding, which covers some
// non-ASCII letters. With both spellings present, the later member wins, and a later null leaves
// the earlier value.
TEST(DecodeClosed, KeysMatchExactlyThenByCaseFolding) {
    struct Case {
        std::string json;
        std::string schema, catalogID, kind;
    };
    const Case cases[] = {
        {R"({"CATALOG_ID":"1"})", "", "1", ""},
        {R"({"Catalog_Id":"2"})", "", "2", ""},
        {R"({"\u212aIND":"3"})", "", "", "3"},    // KELVIN SIGN folds to k
        {R"({"\u017fchema":"4"})", "4", "", ""},  // LONG S folds to s
        {"{\"\xC5\xBF\x43HEMA\":\"5\"}", "5", "", ""},
        {R"({"schema":"a","SCHEMA":"b"})", "b", "", ""},  // the later member stands
        {R"({"SCHEMA":"b","schema":"a"})", "a", "", ""},
        {R"({"schema":"a","SCHEMA":null})", "a", "", ""},
    };
    for (const Case& c : cases) {
        Doc d;
        const Status s = decodeClosed(c.json, d);
        ASSERT_TRUE(s) << c.json << " -> " << errorOf(s);
        EXPECT_EQ(d.Schema, c.schema) << c.json;
        EXPECT_EQ(d.CatalogID, c.catalogID) << c.json;
        EXPECT_EQ(d.Kind, c.kind) << c.json;
    }

    // Two spellings of one record field fill the one record; two spellings of
    // a list leave the later list alone.
    Doc d;
    ASSERT_TRUE(decodeClosed(
        R"({"main":{"name":"a"},"MAIN":{"size":2},"items":[{"name":"x"},{"name":"y"}],"Items":[{"name":"z"}]})", d));
    // The second object sets only size, so the name from the first stays: the result is {"a", 2}.
    EXPECT_EQ(d.Main, (Item{"a", 2}));
    EXPECT_EQ(d.Items, (std::vector<Item>{{"z", 0}}));
}

// Only a number written without a fraction or an exponent, and within int64, is accepted. 1.0 and
// 1e0 are refused although they equal integers, as are strings, booleans and arrays.
TEST(DecodeClosed, IntegersOnlyAsWrittenIntegersInRange) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> result;  // nullopt: refused
    };
    const Case cases[] = {
        {"1", 1},
        {"-0", 0},
        {"9223372036854775807", 9223372036854775807},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"null", 7},  // keeps the prepared value
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e0", std::nullopt},
        {"1E2", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        Doc d;
        // Count starts at 7 so the null case can show the prepared value surviving.
        d.Count = 7;
        const Status s = decodeClosed(R"({"count":)" + c.value + "}", d);
        if (c.result) {
            ASSERT_TRUE(s) << c.value << " -> " << errorOf(s);
            EXPECT_EQ(d.Count, *c.result) << c.value;
        } else {
            EXPECT_TRUE(
                errorOf(s).starts_with("json: count: expected an integer within the signed 64-bit range, found"))
                << c.value << " -> " << errorOf(s);
        }
    }
    Doc d;
    // The message quotes the number as written, 1e0, not a normalized 1.
    EXPECT_EQ(errorOf(decodeClosed(R"({"count":1e0})", d)),
              "json: count: expected an integer within the signed 64-bit range, found the number 1e0");
}

// Null leaves strings, integers, booleans, Time and nested records as the caller prepared them. It
// makes List and optional maps absent and empties the plain map.
TEST(DecodeClosed, NullKeepsValuesButMakesListsAndMapsAbsent) {
    Doc prepared;
    prepared.Schema = "schema";
    prepared.Count = 5;
    prepared.Enabled = true;
    prepared.When = Time::fromUnix(1);
    prepared.Main = Item{"m", 1};
    prepared.Items = std::vector<Item>{{"i", 1}};
    prepared.Entries = std::map<std::string, Item>{{"k", {"e", 1}}};
    prepared.Labels = {{"l", "v"}};

    Doc d = prepared;
    ASSERT_TRUE(decodeClosed(R"({"schema":null,"count":null,"enabled":null,"when":null,"main":null,
                                 "items":null,"entries":null,"labels":null})",
                             d));
    EXPECT_EQ(d.Schema, "schema");
    EXPECT_EQ(d.Count, 5);
    EXPECT_TRUE(d.Enabled);
    EXPECT_EQ(d.When, Time::fromUnix(1));
    EXPECT_EQ(d.Main, (Item{"m", 1}));
    EXPECT_EQ(d.Items, std::nullopt);
    EXPECT_EQ(d.Entries, std::nullopt);
    EXPECT_TRUE(d.Labels.empty());

    // Missing keys keep what the caller prepared; empty containers are present.
    d = prepared;
    // An empty object assigns nothing, so the whole record compares equal to what was prepared.
    ASSERT_TRUE(decodeClosed("{}", d));
    EXPECT_EQ(d, prepared);
    // [] and {} give present but empty containers, unlike null.
    ASSERT_TRUE(decodeClosed(R"({"items":[],"entries":{}})", d));
    EXPECT_EQ(d.Items, std::vector<Item>{});
    EXPECT_EQ(d.Entries, (std::map<std::string, Item>{}));
}

// Each message names the place: "document" for the top level, dots for nested fields, [n] for list
// positions and quoted keys in brackets for map entries. Then comes the expected kind and what was
// found. Numbers and strings are quoted as written; other kinds are named.
TEST(DecodeClosed, WrongKindsNameThePlace) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"[]", "json: document: expected an object, found an array"},
        {R"({"schema":1})", "json: schema: expected a string, found the number 1"},
        {R"({"enabled":"true"})", "json: enabled: expected true or false, found a string"},
        {R"({"enabled":0})", "json: enabled: expected true or false, found the number 0"},
        {R"({"main":"m"})", "json: main: expected an object, found a string"},
        {R"({"main":{"size":false}})",
         "json: main.size: expected an integer within the signed 64-bit range, found false"},
        {R"({"items":{}})", "json: items: expected an array, found an object"},
        {R"({"items":[{},{"name":[]}]})", "json: items[1].name: expected a string, found an array"},
        {R"({"entries":[]})", "json: entries: expected an object, found an array"},
        {R"({"entries":{"a\"b":{"size":"1"}}})",
         R"(json: entries["a\"b"].size: expected an integer within the signed 64-bit range, found a string)"},
        {R"({"labels":{"x":true}})", R"(json: labels["x"]: expected a string, found true)"},
        {R"({"when":20261013})", "json: when: expected an RFC 3339 date-time, found the number 20261013"},
        {R"({"when":"2026-10-13 08:09:10Z"})",
         R"(json: when: expected an RFC 3339 date-time, found "2026-10-13 08:09:10Z")"},
        {R"({"when":"2026-10-13t08:09:10z"})",
         R"(json: when: expected an RFC 3339 date-time, found "2026-10-13t08:09:10z")"},
    };
    for (const Case& c : cases) {
        Doc d;
        EXPECT_EQ(errorOf(decodeClosed(c.json, d)), c.error) << c.json;
    }
}

// The shape checks hold before any record is filled.
TEST(DecodeClosed, ShapeErrorsComeFirst) {
    Doc d;
    // The duplicate sits under a key that would itself be refused as unknown, yet the duplicate
    // code wins. So the text check runs before any field matching.
    EXPECT_EQ(errorOf(decodeClosed(R"({"unknown":{"a":1,"a":2}})", d)), "DUPLICATE_OR_INVALID_JSON_KEY");
    // The first object alone is valid, but trailing data stops the decode before anything is
    // assigned.
    EXPECT_EQ(errorOf(decodeClosed(R"({"schema":"x"} {"schema":"y"})", d)), "TRAILING_JSON");
    EXPECT_EQ(d.Schema, "");
}

// Fills each field with edge values: escapes, control bytes and multi-byte UTF-8 in CatalogID, the
// int64 minimum, a time with nanoseconds, a list holding a default Item, and a map with an empty
// key and a key holding byte 0x7f. Note stays empty, so the writer omits it.
Doc fullDoc() {
    Doc d;
    d.Schema = "VEXA.Test.v1";
    d.CatalogID = "quote\" back\\ nl\n tab\t ctl\x01 <tag> & \xE2\x80\xA8 \xC3\xA9 \xF0\x9F\x98\x80";
    d.Count = std::numeric_limits<std::int64_t>::min();
    d.Enabled = true;
    d.When = Time::fromUnix(1791878950, 123456789);
    d.Main = Item{"main", 3};
    d.Items = std::vector<Item>{{"a", 1}, {"", 0}};
    d.Entries = std::map<std::string, Item>{{"root:\x7f", {"r", 2}}, {"", {}}};
    d.Labels = {{"k", "v"}};
    return d;
}

TEST(DecodeClosed, WrittenDocumentsRoundTrip) {
    // Writer output, with a newline appended, decodes back to an equal record and re-encodes to
    // the same text. This holds both for the filled Doc and for the default one.
    for (Doc original : {fullDoc(), Doc{}}) {
        const std::string text = encodeJson(original);
        Doc decoded;
        const Status s = decodeClosed(text + "\n", decoded);
        ASSERT_TRUE(s) << errorOf(s) << "\n" << text;
        EXPECT_EQ(decoded, original);
        EXPECT_EQ(encodeJson(decoded), text);
    }

    // The shared Receipt record takes the same trip, with its enum terms, nested store, a list of
    // actions, an empty legacy list and its optional texts set.
    Receipt r;
    r.Schema = receiptSchema;
    r.At = Time::fromUnix(1791878950, 5);
    r.Store.Scope = Scope::system;
    r.Actions =
        std::vector<Action>{{"id", "sha", Role::root, ActionKind::add, "absent", "/etc/x.crt", ActionResult::verified}};
    CertificateObservation o;
    o.ID = "root";
    o.NotAfter = Time::fromUnix(2000000000);
    o.Present = true;
    r.Certificates = std::vector<CertificateObservation>{o};
    // emptyList gives a present, empty list, which the writer emits as [] and not null.
    r.LegacyCandidates = emptyList<LegacyCandidate>();
    r.FallbackReason = "because";
    r.Error = "E";
    const std::string text = encodeJson(r);
    Receipt back;
    ASSERT_TRUE(decodeClosed(text, back));
    EXPECT_EQ(encodeJson(back), text);
}

// Random and truncated input must come back as a value, never as a crash, and
// agree with the reader's own verdict on well-formed JSON.
TEST(DecodeClosed, SurvivesRandomAndTruncatedInput) {
    // A fixed seed makes every run, and any failure, reproducible.
    std::mt19937 rng(20261013);
    const std::vector<std::string> seeds = {
        encodeJson(fullDoc()),
        R"({"schema":"s","items":[{"name":"a","size":1},{"size":-2}],"entries":{"x":{"name":"\u00e9"}},"labels":{}})",
        R"({"when":"2026-10-13T10:09:10+02:00","main":{"name":null},"count":12,"enabled":false,"items":null})",
    };
    // Structural characters, digits, letters of the JSON literals, whitespace, high and invalid
    // bytes and a NUL. The s suffix keeps the final NUL, which a plain char literal would cut off.
    const std::string alphabet = "{}[]:,\"\\ 0123456789.eE-+truefalsnl\n\tabcxyz_\xC3\xA9\xFF\x00"s;

    // An accepted input must also pass nlohmann::json::accept, so decodeClosed never admits text
    // the library itself rejects. Rejected inputs only have to come back as a value.
    const auto check = [](const std::string& data) {
        Doc d;
        const Status s = decodeClosed(data, d);
        if (s) {
            EXPECT_TRUE(nlohmann::json::accept(data)) << data;
        }
        return s.has_value();
    };

    for (const std::string& seed : seeds) {
        ASSERT_TRUE(check(seed)) << seed;
        // Every proper prefix of a valid seed is incomplete JSON and must be refused. n starts at
        // 0, so the empty string is included.
        for (std::size_t n = 0; n < seed.size(); ++n) {
            EXPECT_FALSE(check(seed.substr(0, n))) << seed.substr(0, n);
        }
        for (int round = 0; round < 2000; ++round) {
            std::string mutated = seed;
            // One to three edits per round.
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                // The seeds are non-empty, so the modulo never divides by zero.
                mutated[rng() % mutated.size()] = alphabet[rng() % alphabet.size()];
            }
            check(mutated);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        // Lengths 0 to 47, so empty input is among the cases.
        std::string data(rng() % 48, '\0');
        for (char& c : data) c = alphabet[rng() % alphabet.size()];
        check(data);
    }
}

}  // namespace
}  // namespace vexa
