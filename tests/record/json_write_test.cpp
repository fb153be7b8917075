/*
 * Tests encodeJson and quoteJson. Records list their fields through jsonFields(), and the writer
 * emits them in that order with two-space indentation. List fields come out as arrays or null, and
 * maps as objects with keys in byte order. Omit::whenEmpty strings are dropped while empty, and
 * Time is written in UTC. Sheet covers these cases, including members a base class supplies;
 * OnlyOptional covers an object with nothing to write. The receipt test pins the shared receipt
 * layout, and quoteJson's cases fix escaping and the replacement of malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "record/json_write.hpp"
#include "record/shared_records.hpp"

namespace vexa {
namespace {

struct Part {
    std::string Name;
    std::int64_t Size = 0;

    static constexpr auto jsonFields() { return std::tuple{field("name", &Part::Name), field("size", &Part::Size)}; }
};

// Two fields inherited from a base stand flat beside the record's own.
struct Base {
    std::string Id;
    bool Flag = false;
};

// NoParts is set to an empty list and Never is left unset, showing [] against null. NoCounts and
// Missing show an empty map written as {} against an absent optional map written as null.
struct Sheet : Base {
    std::string Title;
    Time At;
    Part Main;
    std::string Note;
    List<Part> Parts;
    List<Part> NoParts;
    List<Part> Never;
    std::map<std::string, std::int64_t> Counts;
    std::map<std::string, Part> NoCounts;
    std::optional<std::map<std::string, Part>> Missing;
    std::string Error;

    static constexpr auto jsonFields() {
        using S = Sheet;
        return std::tuple{field("id", &S::Id),
                          field("flag", &S::Flag),
                          field("title", &S::Title),
                          field("at", &S::At),
                          field("main", &S::Main),
                          field("note", &S::Note, Omit::whenEmpty),
                          field("parts", &S::Parts),
                          field("no_parts", &S::NoParts),
                          field("never", &S::Never),
                          field("counts", &S::Counts),
                          field("no_counts", &S::NoCounts),
                          field("missing", &S::Missing),
                          field("error", &S::Error, Omit::whenEmpty)};
    }
};

// Both fields can be omitted, so a default object writes as "{}" on one line.
struct OnlyOptional {
    std::string A;
    std::string B;

    static constexpr auto jsonFields() {
        return std::tuple{field("a", &OnlyOptional::A, Omit::whenEmpty), field("b", &OnlyOptional::B, Omit::whenEmpty)};
    }
};

TEST(EncodeJson, LayoutOrderOmissionAndLists) {
    Sheet s;
    s.Id = "x1";
    s.Flag = true;
    s.Title = "a<b";
    // Half a second past a whole second. The writer prints the fraction as .5, dropping trailing
    // zeros, and prints no fraction at all for a whole second.
    s.At = Time::fromUnix(1791878950, 500000000);
    s.Main = Part{"main", -3};
    s.Parts = std::vector<Part>{{"p", 1}, {"q", 9223372036854775807}};
    s.NoParts = emptyList<Part>();
    // Keys go out in byte order: upper case before lower case, and a
    // multi-byte character after every ASCII key.
    s.Counts = {{"\xC3\xA9", 3}, {"b", 2}, {"B", 1}, {"a<", 0}};
    s.Error = "boom";

    EXPECT_EQ(encodeJson(s), R"({
  "id": "x1",
  "flag": true,
  "title": "a\u003cb",
  "at": "2026-10-13T08:09:10.5Z",
  "main": {
    "name": "main",
    "size": -3
  },
  "parts": [
    {
      "name": "p",
      "size": 1
    },
    {
      "name": "q",
      "size": 9223372036854775807
    }
  ],
  "no_parts": [],
  "never": null,
  "counts": {
    "B": 1,
    "a\u003c": 0,
    "b": 2,
    "é": 3
  },
  "no_counts": {},
  "missing": null,
  "error": "boom"
})");

    // Setting Note puts it right after main, where its entry stands in jsonFields. Clearing Error
    // drops that key together with its comma.
    s.Note = "n";
    s.Error.clear();
    const std::string text = encodeJson(s);
    EXPECT_NE(text.find("  \"main\": {\n    \"name\": \"main\",\n    \"size\": -3\n  },\n  \"note\": \"n\",\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"error\""), std::string::npos);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');

    EXPECT_EQ(encodeJson(OnlyOptional{}), "{}");
    // A single kept field still gets the indented multi-line layout.
    EXPECT_EQ(encodeJson(OnlyOptional{"", "b"}), "{\n  \"b\": \"b\"\n}");
}

// The minimal receipt: every text empty, lists empty or absent, the
// optional members left out, the time without a fraction.
TEST(EncodeJson, MinimalReceipt) {
    Receipt r;
    r.Schema = receiptSchema;
    r.Version = "2026.10.13.3";
    r.At = Time::fromUnix(1791878950);
    r.Command = Command::install;
    r.Status = ReceiptStatus::failed;
    r.Actions = emptyList<Action>();
    r.Certificates = emptyList<CertificateObservation>();
    r.Error = "CATALOG_PIN_REQUIRED_OR_MISMATCH";

    // Strings never set appear as "", the unset legacy list appears as null, and the whole-second
    // time has no fraction.
    EXPECT_EQ(encodeJson(r), R"({
  "schema": "VEXA.CertificateInstallerReceipt.v1",
  "installer_version": "2026.10.13.3",
  "observed_at": "2026-10-13T08:09:10Z",
  "command": "install",
  "profile": "",
  "catalog_sha256": "",
  "catalog_authority": "",
  "store": {
    "platform": "",
    "scope": "",
    "backend": "",
    "trust_coverage": "",
    "algorithm_support": ""
  },
  "status": "failed",
  "dry_run": false,
  "actions": [],
  "certificates": [],
  "unrecognized_legacy_ca_candidates": null,
  "unrelated_entries_preserved": false,
  "error": "CATALOG_PIN_REQUIRED_OR_MISMATCH"
})");

    Action add;
    add.ID = "root-2025";
    add.SHA256 = "ab";
    add.Role = Role::root;
    add.Action = ActionKind::add;
    add.Reason = "absent";
    // Actions is a List, dereferenced like an optional. The push_back goes into the present empty
    // list set above.
    r.Actions->push_back(add);
    const std::string text = encodeJson(r);
    // Nothing follows reason, so the Action members left unset here are omitted.
    EXPECT_NE(text.find(R"("actions": [
    {
      "id": "root-2025",
      "sha256": "ab",
      "role": "root",
      "action": "add",
      "reason": "absent"
    }
  ],)"),
              std::string::npos)
        << text;
}

TEST(QuoteJson, Escapes) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"\"\\/", R"("\"\\/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f"s + '\0' + "\x0b", R"("\u0001\u001f\u0000\u000b")"},
        {"\x7f", "\"\x7f\""},
        // Plain runs end at each byte that needs an escape and start again after it.
        {"ab\x7f"
         "cd\\e<f",
         "\"ab\x7f"
         "cd\\\\e\\u003cf\""},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         R"("a\u2028b\u2029")"},
        // Well-formed UTF-8 passes through, up to U+10FFFF, U+FFFD included.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD\""},
        // Each byte outside well-formed UTF-8 becomes one U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82"
         "a",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD"
         "a\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
        {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate U+D800
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\xF8<", "\"\xEF\xBF\xBD\\u003c\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteJson(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexa
