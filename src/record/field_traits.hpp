// Compile-time questions about the member types that a record's field table
// may name, shared by the JSON writer and the strict decoder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vexa::field_traits {

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
struct isTextMap : std::false_type {};
template <class T>
struct isTextMap<std::map<std::string, T>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// For a static_assert in the last branch of an `if constexpr` chain.
template <class>
inline constexpr bool unsupported = false;

}  // namespace vexa::field_traits
