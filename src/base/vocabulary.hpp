// Closed vocabularies: the fixed sets of words that documents and options
// use (roles, lifecycles, scopes, statuses, ...). Each is an enum class with
// a member `unknown` and one table of {value, text} pairs, found by
// argument-dependent lookup as `terms(E)`:
//
//   enum class Role : std::uint8_t { unknown, root, intermediate };
//   constexpr std::array<Term<Role>, 2> terms(Role) { return {{{Role::root, "root"}, ...}}; }
//
// Text becomes a value once, where it enters (the strict JSON decoder, the
// option parser), and a value becomes text only where it is written (the
// JSON writer, messages). A text outside the table parses to `unknown`; the
// check that owns the field then refuses it at its usual place.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

template <class E>
struct Term {
    E value;
    std::string_view text;
};

template <class E>
concept Vocabulary = std::is_enum_v<E> && requires(E e) {
    E::unknown;
    { terms(e).size() } -> std::convertible_to<std::size_t>;
};

// The value whose text is exactly `text`; E::unknown for any other text.
template <Vocabulary E>
constexpr E parseTerm(std::string_view text) noexcept {
    for (const Term<E>& term : terms(E::unknown)) {
        if (term.text == text) return term.value;
    }
    return E::unknown;
}

// The text of `value`; empty for E::unknown.
template <Vocabulary E>
constexpr std::string_view termText(E value) noexcept {
    for (const Term<E>& term : terms(E::unknown)) {
        if (term.value == value) return term.text;
    }
    return {};
}

template <Vocabulary E>
std::ostream& operator<<(std::ostream& out, E value) {
    if (value == E::unknown) return out << "(unknown)";
    return out << termText(value);
}

// A vocabulary value in a document that the program writes back as it read
// it (a receipt, which an elevated child hands to its parent, and the
// option values a refused run echoes): a known value, or any other text,
// the empty one included, kept as written so that writing it gives the same
// bytes. A default Word is the empty text.
template <Vocabulary E>
class Word {
public:
    constexpr Word() = default;
    constexpr Word(E value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    static Word parse(std::string_view text) {
        Word word{parseTerm<E>(text)};
        if (word.value_ == E::unknown) word.other_ = text;
        return word;
    }

    constexpr E value() const noexcept { return value_; }
    // The known value's text, or the other text as written.
    std::string_view text() const noexcept {
        return value_ == E::unknown ? std::string_view{other_} : termText(value_);
    }
    bool empty() const noexcept { return text().empty(); }

    friend bool operator==(const Word&, const Word&) = default;
    friend bool operator==(const Word& word, E value) noexcept { return word.value_ == value; }
    friend std::ostream& operator<<(std::ostream& out, const Word& word) { return out << word.text(); }

private:
    E value_ = E::unknown;
    std::string other_;
};

template <class T>
struct isWord : std::false_type {};
template <class E>
struct isWord<Word<E>> : std::true_type {};

}  // namespace vexa
