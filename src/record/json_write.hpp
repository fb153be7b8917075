// The installer's JSON writer for receipts and the ledger. It walks a record's
// field table, so members come out in table order with the table's keys.
//
// Layout: two spaces per nesting level, no line prefix, each member and each
// list element on its own line, `[]` and `{}` for empty lists and objects on
// the member's line, no line feed after the closing brace (callers add it).
// A text member (or Word) marked Omit::whenEmpty is left out while empty;
// vocabulary values are written as their text; an absent
// List (or optional map) is written null; maps come out in ascending byte
// order of their keys; times as formatUTC gives them.
//
// Inside strings: \" \\ \n \r \t \b \f, other bytes below 0x20 as \u00xx,
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and
// \u2029. Every byte that is not part of well-formed UTF-8 becomes U+FFFD
// (its UTF-8 bytes, unescaped); other UTF-8 passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "record/field_table.hpp"
#include "record/field_traits.hpp"

namespace vexa {

// A JSON string literal, quotes included, with the escaping above.
std::string quoteJson(std::string_view text);

namespace json_write_detail {

void appendQuoted(std::string& out, std::string_view text);
// A line feed and the indent of `depth` levels.
void appendLineBreak(std::string& out, std::size_t depth);
void appendInteger(std::string& out, std::int64_t value);
void appendTime(std::string& out, const Time& time);

template <class T>
void appendValue(std::string& out, const T& value, std::size_t depth);

template <JsonRecord R>
void appendRecord(std::string& out, const R& record, std::size_t depth) {
    bool any = false;
    out += '{';
    forEachField<R>([&](const auto& f) {
        const auto& value = record.*f.member;
        using Member = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Member, std::string> || isWord<Member>::value) {
            if (f.omit == Omit::whenEmpty && value.empty()) return;
        }
        if (any) out += ',';
        any = true;
        appendLineBreak(out, depth + 1);
        appendQuoted(out, f.key);
        out += ": ";
        appendValue(out, value, depth + 1);
    });
    if (any) appendLineBreak(out, depth);
    out += '}';
}

template <class T>
void appendList(std::string& out, const std::vector<T>& items, std::size_t depth) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        appendLineBreak(out, depth + 1);
        appendValue(out, items[i], depth + 1);
    }
    appendLineBreak(out, depth);
    out += ']';
}

template <class T>
void appendMap(std::string& out, const std::map<std::string, T>& entries, std::size_t depth) {
    if (entries.empty()) {
        out += "{}";
        return;
    }
    // std::map<std::string, ...> orders its keys bytewise (char_traits<char>
    // compares as unsigned char), which is the order the files promise.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out += ',';
        first = false;
        appendLineBreak(out, depth + 1);
        appendQuoted(out, key);
        out += ": ";
        appendValue(out, value, depth + 1);
    }
    appendLineBreak(out, depth);
    out += '}';
}

template <class T>
void appendValue(std::string& out, const T& value, std::size_t depth) {
    using namespace field_traits;
    if constexpr (std::is_same_v<T, std::string>) {
        appendQuoted(out, value);
    } else if constexpr (Vocabulary<T>) {
        appendQuoted(out, termText(value));
    } else if constexpr (isWord<T>::value) {
        appendQuoted(out, value.text());
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        appendInteger(out, value);
    } else if constexpr (std::is_same_v<T, Time>) {
        appendTime(out, value);
    } else if constexpr (JsonRecord<T>) {
        appendRecord(out, value, depth);
    } else if constexpr (isOptional<T>::value) {
        if (value) {
            appendValue(out, *value, depth);
        } else {
            out += "null";
        }
    } else if constexpr (isVector<T>::value) {
        appendList(out, value, depth);
    } else if constexpr (isTextMap<T>::value) {
        appendMap(out, value, depth);
    } else {
        static_assert(unsupported<T>, "a field table names a member type the JSON writer does not know");
    }
}

}  // namespace json_write_detail

// The record as indented JSON text, without a trailing line feed.
template <JsonRecord R>
std::string encodeJson(const R& record) {
    std::string out;
    json_write_detail::appendRecord(out, record, 0);
    return out;
}

}  // namespace vexa
