// The one error value of the program: a text, an optional wrapped cause, the
// errno of a system failure and the "unavailable" kind that lets an automatic
// scope fall back. Errors travel as values (Result/Status), never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// The outcome of an operation that can fail: its value (none for Status) or
// the Error. It is std::expected under a type the compiler does not let a
// caller drop: ignoring a returned Result or Status fails the build
// (-Werror=unused-result). A caller that really has nothing to do with a
// failure says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};
using Status = Result<void>;

// The ways out of a function that returns a Result or a Status, and the one
// way to pass an error up:
//   return fail(ledgerShapeInvalid);                  a code of this program
//   return fail(read.error());                        an error passed up unchanged
//   return fail(std::string(addFailed) + ": " + id, ready.error());
//                                                     passed up under a code that
//                                                     names what failed ("CODE: id: cause")
inline std::unexpected<Error> fail(std::string_view code) { return std::unexpected(Error::code(std::string(code))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string_view context, Error cause) {
    return std::unexpected(Error::wrap(std::string(context), std::move(cause)));
}
inline std::unexpected<Error> failSystem(std::string_view op, std::string_view path, int errnum) {
    return std::unexpected(Error::system(op, path, errnum));
}

}  // namespace vexa
