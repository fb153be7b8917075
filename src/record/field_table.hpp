// How a document record (catalog, ledger, receipt and their nested records)
// describes its JSON form: once, in one table of fields. The strict decoder
// and the writer both walk that table, so member order, key names and
// omission rules cannot drift apart.
//
//   struct StoreInfo {
//       std::string Platform;
//       ...
//       static constexpr auto jsonFields() {
//           return std::tuple{field("platform", &StoreInfo::Platform), ...};
//       }
//   };
//
// Member types a table may name: std::string, std::int64_t, bool, Time, a
// closed vocabulary or a Word of one (base/vocabulary.hpp), a nested record, List<T>, std::map<std::string, T> of
// those, and std::optional of such a map where null must stay apart from a missing key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace vexa {

// A JSON list that tells "never filled" (written null) from "empty" (written []).
template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
List<T> emptyList() {
    return std::vector<T>{};
}

enum class Omit { never, whenEmpty };

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    Omit omit;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Omit omit = Omit::never) {
    return {key, member, omit};
}

template <class R>
concept JsonRecord = requires { R::jsonFields(); };

// Calls fn(field) for every field of R's table, in table order.
template <JsonRecord R, class Fn>
constexpr void forEachField(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, R::jsonFields());
}

}  // namespace vexa
