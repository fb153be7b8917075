/*
 * Reads one JSON document strictly into a flat tree of nodes and decodes its scalar values, with
 * errors that name where in the document they arose. Document::read feeds nlohmann's SAX reader
 * through ClosedReader. ClosedReader hands every token first to ClosedChecker, which enforces the
 * nesting depth, distinct keys, no trailing data and no misplaced closers. Only then does the
 * token reach TreeBuilder, which appends nodes to the document's vector and links them by index.
 * The decodeValue overloads later read single nodes against a path string that PathSegment extends
 * as decoding descends. quoteKey and foldedKeyEquals serve key display in messages and
 * case-insensitive field matching.
 */
#include "record/json_read.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace vexa::json_detail {
namespace {

using Json = nlohmann::json;

// Document::read compares this against the start of the input and refuses it before any parsing.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
Error readerError(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Cuts everything up to and including the first "] " after the tag; a tag with no such closer
    // leaves the message whole.
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Error::code("json: " + std::string{what});
}

// These are the only bytes JSON allows between tokens; used to step back over spacing before a
// stray closer.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The shape checks, as a SAX handler: it sees every token of the one value and
// keeps, for each open array or object, the names seen so far in it.
class ClosedChecker {
public:
    // Holds the raw input only so that a parse error can look at the bytes just before its
    // position.
    explicit ClosedChecker(std::string_view data) : data_(data) {}

    // Every value token goes through scalar, so the end of the top-level value is noticed in one
    // place.
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool string(Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Names are compared byte for byte within the innermost open object, so {"a":1,"a":2} fails on
    // the second "a". The same name in two sibling objects is accepted, because each object gets a
    // fresh set.
    bool key(Json::string_t& name) {
        if (!open_.back().names.insert(name).second) return refuse(Error::code(std::string{duplicateOrInvalidJsonKey}));
        return true;
    }

    // Picks the message for a reader failure in order of priority. Anything after a finished value
    // is trailing data; next comes a closer where a value should start; otherwise the reader's own
    // text is used, without its tag.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (complete_) return refuse(Error::code(std::string{trailingJson}));
        if (closingDelimiterWhereValueStarts(position)) return refuse(Error::code(std::string{invalidJsonDelimiter}));
        return refuse(readerError(e));
    }

    Status result() const {
        if (failure_) return fail(*failure_);
        return {};
    }

private:
    // One entry per open container; names stays empty for arrays, because keys only occur inside
    // objects.
    struct Open {
        bool object;
        std::set<std::string, std::less<>> names;
    };

    bool scalar() {
        // complete_ becomes true when a value ends with no container open: a top-level scalar, or,
        // through close, the end of the outermost container.
        if (open_.empty()) complete_ = true;
        return true;
    }

    bool open(bool object) {
        // Refused when maxJsonDepth containers are already open, so the parse stops at the bracket
        // that would go one level deeper.
        if (open_.size() >= maxJsonDepth) {
            return refuse(Error::code("json: arrays and objects nested more than " + std::to_string(maxJsonDepth) +
                                      " levels deep"));
        }
        open_.push_back(Open{object, {}});
        return true;
    }

    bool close() {
        // After the pop, the closed container counts as a finished value of its parent, hence the
        // call to scalar.
        open_.pop_back();
        return scalar();
    }

    // A false return from any handler stops the SAX parse, and the stored error is what
    // Document::read reports.
    bool refuse(Error error) {
        failure_ = std::move(error);
        return false;
    }

    // The reader stopped at a single ']' or '}' (the byte just before
    // `position`). It stands where a value should start when nothing but
    // whitespace precedes it in the document, or the token before it is ':'
    // or '[', or a ',' inside an array. (After a ',' inside an object a
    // member name is due, and a stray closer elsewhere is a plain syntax
    // error of the reader.)
    bool closingDelimiterWhereValueStarts(std::size_t position) const {
        // Position zero has no byte before it, and a position past the end cannot index data_.
        if (position == 0 || position > data_.size()) return false;
        const std::size_t at = position - 1;
        if (data_[at] != ']' && data_[at] != '}') return false;
        std::size_t before = at;
        while (before > 0 && isJsonSpace(data_[before - 1])) --before;
        if (before == 0) return true;
        switch (data_[before - 1]) {
            case ':':
            case '[': return true;
            case ',': return !open_.empty() && !open_.back().object;
            default: return false;
        }
    }

    std::string_view data_;
    std::vector<Open> open_;
    // Set once the single top-level value has ended, and never reset.
    bool complete_ = false;
    // Only one refusal is ever stored, since the parse stops as soon as refuse returns false.
    std::optional<Error> failure_;
};

}  // namespace

// Builds the flat document tree from the reader's tokens.
class TreeBuilder {
public:
    // Appends into the caller's vector (the document's own nodes_), so the tree outlives the
    // builder.
    explicit TreeBuilder(std::vector<Node>& nodes) : nodes_(nodes) {}

    bool null() { return add(Node{}); }
    bool boolean(bool value) {
        Node n;
        n.kind = Node::Kind::boolean;
        n.boolean = value;
        return add(std::move(n));
    }
    bool number_integer(Json::number_integer_t value) { return integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) {
        // Up to INT64_MAX a value becomes an integer node. A larger one keeps its decimal text as
        // a number node, e.g. 9223372036854775808, which decodeValue then refuses where an integer
        // is wanted.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return integer(static_cast<std::int64_t>(value));
        }
        return number(std::to_string(value));
    }
    // The written text is kept instead of the parsed double, so 1.50 stays "1.50" and no precision
    // is lost.
    bool number_float(Json::number_float_t, const Json::string_t& written) { return number(written); }
    bool string(Json::string_t& value) {
        Node n;
        n.kind = Node::Kind::string;
        n.text = std::move(value);
        return add(std::move(n));
    }
    bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader

    bool start_object(std::size_t) { return openContainer(Node::Kind::object); }
    bool start_array(std::size_t) { return openContainer(Node::Kind::array); }
    bool end_object() { return closeContainer(); }
    bool end_array() { return closeContainer(); }
    // The key waits here until the next value arrives; add moves it onto that node and clears it,
    // so array elements end up with an empty key.
    bool key(Json::string_t& name) {
        key_ = std::move(name);
        return true;
    }

private:
    // Parent and last child are indices, not references, because push_back in add may reallocate
    // nodes_ and leave references dangling.
    struct Open {
        std::size_t node;
        std::size_t lastChild = Node::none;
    };

    bool integer(std::int64_t value) {
        Node n;
        n.kind = Node::Kind::integer;
        n.integer = value;
        return add(std::move(n));
    }
    bool number(std::string written) {
        Node n;
        n.kind = Node::Kind::number;
        n.text = std::move(written);
        return add(std::move(n));
    }

    // Links the new node under the innermost open container: as its firstChild if it is the first,
    // otherwise as the nextSibling of the previous child. Each container thus gets a singly linked
    // list of its children in document order.
    bool add(Node n) {
        const std::size_t index = nodes_.size();
        n.key = std::move(key_);
        key_.clear();
        nodes_.push_back(std::move(n));
        if (!open_.empty()) {
            Open& parent = open_.back();
            if (parent.lastChild == Node::none) {
                nodes_[parent.node].firstChild = index;
            } else {
                nodes_[parent.lastChild].nextSibling = index;
            }
            parent.lastChild = index;
        }
        return true;
    }

    // The container node is added to its own parent before it is pushed, so it is a child of the
    // enclosing container and its own children attach to it.
    bool openContainer(Node::Kind kind) {
        Node n;
        n.kind = kind;
        const std::size_t index = nodes_.size();
        add(std::move(n));
        open_.push_back(Open{index});
        return true;
    }

    // Only the bookkeeping is dropped; the container's node and its links stay in nodes_.
    bool closeContainer() {
        open_.pop_back();
        return true;
    }

    std::vector<Node>& nodes_;
    std::vector<Open> open_;
    std::string key_;
};

namespace {

// One pass that does both: every token goes to the checker first, and the
// tree grows only from what the checker let through. The checker's verdict
// is the only one: the builder refuses nothing the reader can produce.
class ClosedReader {
public:
    ClosedReader(std::string_view data, std::vector<Node>& nodes) : checker_(data), builder_(nodes) {}

    // && stops at the checker's refusal, so a refused token never reaches the tree and the parse
    // ends there.
    bool null() { return checker_.null() && builder_.null(); }
    bool boolean(bool value) { return checker_.boolean(value) && builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return checker_.number_integer(value) && builder_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return checker_.number_unsigned(value) && builder_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& written) {
        return checker_.number_float(value, written) && builder_.number_float(value, written);
    }
    bool string(Json::string_t& value) { return checker_.string(value) && builder_.string(value); }
    bool binary(Json::binary_t& value) { return checker_.binary(value) && builder_.binary(value); }
    bool start_object(std::size_t size) { return checker_.start_object(size) && builder_.start_object(size); }
    bool start_array(std::size_t size) { return checker_.start_array(size) && builder_.start_array(size); }
    bool end_object() { return checker_.end_object() && builder_.end_object(); }
    bool end_array() { return checker_.end_array() && builder_.end_array(); }
    bool key(Json::string_t& name) { return checker_.key(name) && builder_.key(name); }
    // Reader errors go to the checker alone, since only the checker chooses the message.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        return checker_.parse_error(position, token, e);
    }

    Status result() const { return checker_.result(); }

private:
    ClosedChecker checker_;
    TreeBuilder builder_;
};

}  // namespace

Result<Document> Document::read(std::string_view data) {
    // The reader would skip a UTF-8 byte order mark; a document is one JSON
    // value and nothing else, so it is refused here.
    if (data.starts_with(byteOrderMark)) {
        return fail("json: parse error at line 1, column 1: byte order mark before the value");
    }
    Document doc;
    // The tree is built straight into the returned document's nodes_ while the checks run, in one
    // pass over the input.
    ClosedReader reader{data, doc.nodes_};
    if (!Json::sax_parse(data.begin(), data.end(), &reader)) {
        // A false return without a stored refusal gets a generic message.
        if (Status status = reader.result(); !status) return fail(status.error());
        return fail("json: the document could not be read");
    }
    // The reader takes a NUL byte for the end of the input. A NUL inside the
    // value fails the read; one after a value that read cleanly is trailing
    // data.
    if (data.find('\0') != std::string_view::npos) return fail(trailingJson);
    // A read that produced no node has no root value to offer, so it is refused.
    if (doc.nodes_.empty()) return fail("json: the document could not be read");
    return doc;
}

// Runs the full read and keeps only the verdict; the tree is discarded.
Status checkClosed(std::string_view data) {
    if (auto doc = Document::read(data); !doc) return fail(doc.error());
    return {};
}

// Renders a key for error texts in double quotes. Quote and backslash are escaped and the common
// control characters get their letter escapes. Other bytes below 0x20, and 0x7F, become \x with
// two lowercase hex digits (0x1B gives \x1b); bytes from 0x80 up pass through unchanged.
std::string quoteKey(std::string_view key) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : key) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

// Matches a document key against a field name ignoring ASCII case. Each field character consumes
// one byte of the document key, or for k and s one of the multi-byte sequences named below, and
// the whole document key must be used up. "Kind" matches "kind"; "kinds" does not, because one
// byte is left over.
bool foldedKeyEquals(std::string_view documentKey, std::string_view fieldKey) {
    // Under simple case folding exactly two non-ASCII characters fold to ASCII
    // letters: U+212A KELVIN SIGN to k and U+017F LATIN SMALL LETTER LONG S to s.
    constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    constexpr std::string_view longS = "\xC5\xBF";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::size_t at = 0;
    for (const char f : fieldKey) {
        if (at >= documentKey.size()) return false;
        const std::string_view rest = documentKey.substr(at);
        const char want = lower(f);
        // An ASCII byte is compared after lowering A to Z only; a non-ASCII byte can match only
        // the two sequences below.
        if (static_cast<unsigned char>(rest[0]) < 0x80) {
            if (lower(rest[0]) != want) return false;
            at += 1;
        } else if (want == 'k' && rest.starts_with(kelvinSign)) {
            at += kelvinSign.size();
        } else if (want == 's' && rest.starts_with(longS)) {
            at += longS.size();
        } else {
            return false;
        }
    }
    return at == documentKey.size();
}

Error unknownField(std::string_view key) { return Error::code("json: unknown field " + quoteKey(key)); }

namespace {

// Used in error texts: integers and numbers show their value, while a string is named by its kind
// alone.
std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return n.boolean ? "true" : "false";
        case Node::Kind::integer: return "the number " + std::to_string(n.integer);
        case Node::Kind::number: return "the number " + n.text;
        case Node::Kind::string: return "a string";
        case Node::Kind::object: return "an object";
        case Node::Kind::array: return "an array";
    }
    return "a value";
}

// The empty path is the root value, shown as "document".
std::string_view pathName(const std::string& path) {
    return path.empty() ? std::string_view{"document"} : std::string_view{path};
}

}  // namespace

// Example: "json: items[2]: expected a string, found the number 7".
Error wrongKind(const std::string& path, std::string_view expected, const Node& found) {
    std::string text = "json: ";
    text.append(pathName(path)).append(": expected ").append(expected).append(", found ").append(describe(found));
    return Error::code(std::move(text));
}

// Extends the shared path in place and keeps its former length in size_. A key is joined with '.'
// unless it is the first segment: "" with "name" gives "name", "a" with "b" gives "a.b".
PathSegment::PathSegment(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    if (!path_.empty()) path_ += '.';
    path_ += key;
}

// An index is appended without a dot: "items" with index 2 gives "items[2]".
PathSegment::PathSegment(std::string& path, std::size_t index) : path_(path), size_(path.size()) {
    path_ += '[';
    path_ += std::to_string(index);
    path_ += ']';
}

std::string mapEntryPath(std::string_view key) { return "[" + quoteKey(key) + "]"; }

Status decodeValue(const Document&, const Node& node, std::string& out, std::string& path) {
    // Null leaves out untouched, so it decodes like an absent key and the member keeps its prior
    // value; the other overloads below follow the same rule.
    if (node.kind == Node::Kind::null) return {};
    if (node.kind != Node::Kind::string) return fail(wrongKind(path, "a string", node));
    out = node.text;
    return {};
}

Status decodeValue(const Document&, const Node& node, std::int64_t& out, std::string& path) {
    if (node.kind == Node::Kind::null) return {};
    // Only integer nodes pass. A fraction or exponent, or a value above INT64_MAX, was stored as a
    // number node and is refused here.
    if (node.kind != Node::Kind::integer) {
        return fail(wrongKind(path, "an integer within the signed 64-bit range", node));
    }
    out = node.integer;
    return {};
}

Status decodeValue(const Document&, const Node& node, bool& out, std::string& path) {
    if (node.kind == Node::Kind::null) return {};
    if (node.kind != Node::Kind::boolean) return fail(wrongKind(path, "true or false", node));
    out = node.boolean;
    return {};
}

Status decodeValue(const Document&, const Node& node, Time& out, std::string& path) {
    if (node.kind == Node::Kind::null) return {};
    constexpr std::string_view expected = "an RFC 3339 date-time";
    if (node.kind != Node::Kind::string) return fail(wrongKind(path, expected, node));
    const std::optional<Time> time = parseRFC3339(node.text);
    // A string that is not a valid date-time is reported with its text, quoted by quoteKey, rather
    // than as "a string".
    if (!time) {
        std::string text = "json: ";
        text.append(pathName(path))
            .append(": expected ")
            .append(expected)
            .append(", found ")
            .append(quoteKey(node.text));
        return fail(text);
    }
    out = *time;
    return {};
}

}  // namespace vexa::json_detail
