// The one error value of the program: a text, an optional wrapped cause, the
// errno of a system failure and the "unavailable" kind that lets an automatic
// scope fall back. Errors travel as values (Result/Status), never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexa {

class Error {
public:
    // A fixed code or plain message with no cause: "CATALOG_SHAPE_INVALID".
    static Error code(std::string text);
    // "prefix: cause-text", keeping the cause reachable (and its errno/kind).
    static Error wrap(std::string prefix, Error cause);
    // A platform failure in the platform's wording: "open /path: No such file or directory".
    static Error system(std::string_view op, std::string_view path, int errnum);
    // A platform failure without a path: "fork: Resource temporarily unavailable".
    static Error system(std::string_view op, int errnum);
    // The one error recognised by kind: a backend or utility missing on this machine.
    static Error unavailable(std::string message);

    const std::string& text() const noexcept { return text_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // errno of the innermost system failure in the chain, 0 when there is none.
    int errnum() const noexcept;
    // True when this error or any wrapped cause is an unavailable error.
    bool isUnavailable() const noexcept;
    // True when the chain holds a system failure with ENOENT.
    bool notFound() const noexcept;

private:
    Error() = default;
    std::string text_;
    std::shared_ptr<const Error> cause_;
    int errnum_ = 0;
    bool unavailable_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for the common ways out: `return fail("CODE");`
inline std::unexpected<Error> fail(std::string code) { return std::unexpected(Error::code(std::move(code))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> failSystem(std::string_view op, std::string_view path, int errnum) {
    return std::unexpected(Error::system(op, path, errnum));
}

}  // namespace vexa
