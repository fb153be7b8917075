// Strict, closed JSON decoding of the documents the installer reads (catalog,
// ledger, an elevated child's receipt).
//
// decodeClosed reads the bytes once. Each token is checked against the shape
// of the text (exactly one value, no name repeated within one object, at most
// maxJsonDepth levels of nesting, nothing but whitespace after the value)
// before it joins a small document tree; the record is then filled by walking
// its field table, refusing every member the table does not declare. A key
// the document leaves out keeps the value the caller prepared; on error the
// record may be partly filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/codes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "record/field_table.hpp"
#include "record/field_traits.hpp"

namespace vexa {

// Deepest nesting of arrays and objects that a document may have.
inline constexpr std::size_t maxJsonDepth = 10000;

namespace json_detail {

// One JSON value of a parsed document. Children are linked by index, so a
// deeply nested document is freed without recursion.
struct Node {
    enum class Kind : std::uint8_t { null, boolean, integer, number, string, object, array };
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;  // Kind::integer: a number written as an integer within int64
    std::string text;          // Kind::string: the value; Kind::number: the number as written
    std::string key;           // the member name, when the parent is an object
    std::size_t firstChild = none;
    std::size_t nextSibling = none;
};

// A document as a flat tree; node 0 is the top-level value.
class Document {
public:
    // The document, when `data` passes the checks of checkClosed.
    static Result<Document> read(std::string_view data);

    const Node& root() const { return nodes_.front(); }
    const Node* firstChild(const Node& n) const { return at(n.firstChild); }
    const Node* nextSibling(const Node& n) const { return at(n.nextSibling); }

private:
    const Node* at(std::size_t index) const { return index == Node::none ? nullptr : &nodes_[index]; }
    friend class TreeBuilder;
    std::vector<Node> nodes_;
};

// One value, unique names per object, bounded depth, and nothing after the
// value.
Status checkClosed(std::string_view data);

// A member name written in double quotes, with backslash escapes for quotes,
// backslashes and control characters (the form of "json: unknown field").
std::string quoteKey(std::string_view key);

// Whether a document key equals an ASCII field key under Unicode simple case
// folding; underscores and hyphens only match themselves.
bool foldedKeyEquals(std::string_view documentKey, std::string_view fieldKey);

Error unknownField(std::string_view key);
Error wrongKind(const std::string& path, std::string_view expected, const Node& found);

// The path of the value being decoded, for error messages:
// actions[2].id, entries["root:..."].state. Segments pop on scope exit.
class PathSegment {
public:
    PathSegment(std::string& path, std::string_view key);
    PathSegment(std::string& path, std::size_t index);
    PathSegment(const PathSegment&) = delete;
    PathSegment& operator=(const PathSegment&) = delete;
    ~PathSegment() { path_.resize(size_); }

private:
    std::string& path_;
    std::size_t size_;
};
std::string mapEntryPath(std::string_view key);

Status decodeValue(const Document& doc, const Node& node, std::string& out, std::string& path);
Status decodeValue(const Document& doc, const Node& node, std::int64_t& out, std::string& path);
Status decodeValue(const Document& doc, const Node& node, bool& out, std::string& path);
Status decodeValue(const Document& doc, const Node& node, Time& out, std::string& path);
template <JsonRecord R>
Status decodeValue(const Document& doc, const Node& node, R& out, std::string& path);
template <Vocabulary E>
Status decodeValue(const Document& doc, const Node& node, E& out, std::string& path);
template <Vocabulary E>
Status decodeValue(const Document& doc, const Node& node, Word<E>& out, std::string& path);
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::vector<T>& out, std::string& path);
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::map<std::string, T>& out, std::string& path);
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::optional<T>& out, std::string& path);

// Decodes `member` into the first field of R whose key matches `match`.
// Returns false when no field matched.
template <JsonRecord R, class Match>
bool decodeMatchingField(const Document& doc, const Node& member, R& record, std::string& path, Match match,
                         Status& status) {
    bool matched = false;
    forEachField<R>([&](const auto& f) {
        if (matched || !match(f.key)) return;
        matched = true;
        PathSegment segment{path, f.key};
        status = decodeValue(doc, member, record.*f.member, path);
    });
    return matched;
}

template <JsonRecord R>
Status decodeValue(const Document& doc, const Node& node, R& out, std::string& path) {
    if (node.kind == Node::Kind::null) return {};
    if (node.kind != Node::Kind::object) return fail(wrongKind(path, "an object", node));
    for (const Node* member = doc.firstChild(node); member != nullptr; member = doc.nextSibling(*member)) {
        const std::string_view key = member->key;
        Status status;
        const bool matched =
            decodeMatchingField(
                doc, *member, out, path, [&](std::string_view k) { return k == key; }, status) ||
            decodeMatchingField(
                doc, *member, out, path, [&](std::string_view k) { return foldedKeyEquals(key, k); }, status);
        if (!matched) return fail(unknownField(key));
        if (!status) return status;
    }
    return {};
}

// A vocabulary value is written as a string; a text outside the vocabulary
// decodes to E::unknown, for the document's own checks to refuse.
template <Vocabulary E>
Status decodeValue(const Document& doc, const Node& node, E& out, std::string& path) {
    std::string text{termText(out)};
    if (Status status = decodeValue(doc, node, text, path); !status) return status;
    out = parseTerm<E>(text);
    return {};
}

// The same, keeping a text outside the vocabulary as written.
template <Vocabulary E>
Status decodeValue(const Document& doc, const Node& node, Word<E>& out, std::string& path) {
    std::string text{out.text()};
    if (Status status = decodeValue(doc, node, text, path); !status) return status;
    out = Word<E>::parse(text);
    return {};
}

// A list receiving an array is replaced by that array's elements.
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::vector<T>& out, std::string& path) {
    if (node.kind == Node::Kind::null) {
        out.clear();
        return {};
    }
    if (node.kind != Node::Kind::array) return fail(wrongKind(path, "an array", node));
    std::vector<T> items;
    std::size_t index = 0;
    for (const Node* element = doc.firstChild(node); element != nullptr; element = doc.nextSibling(*element)) {
        PathSegment segment{path, index++};
        T item{};
        if (Status status = decodeValue(doc, *element, item, path); !status) return status;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// A map receiving an object is replaced by that object's members.
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::map<std::string, T>& out, std::string& path) {
    if (node.kind == Node::Kind::null) {
        out.clear();
        return {};
    }
    if (node.kind != Node::Kind::object) return fail(wrongKind(path, "an object", node));
    std::map<std::string, T> entries;
    for (const Node* member = doc.firstChild(node); member != nullptr; member = doc.nextSibling(*member)) {
        const std::size_t size = path.size();
        path += mapEntryPath(member->key);
        T value{};
        Status status = decodeValue(doc, *member, value, path);
        path.resize(size);
        if (!status) return status;
        entries.insert_or_assign(member->key, std::move(value));
    }
    out = std::move(entries);
    return {};
}

// An optional list or map: null makes it absent, anything else fills it anew.
template <class T>
Status decodeValue(const Document& doc, const Node& node, std::optional<T>& out, std::string& path) {
    static_assert(field_traits::isVector<T>::value || field_traits::isTextMap<T>::value,
                  "only lists and maps may be absent");
    if (node.kind == Node::Kind::null) {
        out.reset();
        return {};
    }
    T value{};
    if (Status status = decodeValue(doc, node, value, path); !status) return status;
    out = std::move(value);
    return {};
}

}  // namespace json_detail

// Accepts `data` only as exactly one JSON value with no repeated name in any
// object and nothing after it, then fills `record` from it, refusing any key
// the record does not declare. Never throws.
template <JsonRecord R>
Status decodeClosed(std::string_view data, R& record) {
    Result<json_detail::Document> doc = json_detail::Document::read(data);
    if (!doc) return fail(doc.error());
    std::string path;
    return json_detail::decodeValue(*doc, doc->root(), record, path);
}

}  // namespace vexa
