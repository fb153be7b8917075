/*
 * Builds Error values through named constructors and reads back the cause chain that wrap links
 * together. Each constructor fills only the fields of its kind, and errnum and isUnavailable
 * search from this error inward, so a system failure or an unavailable error stays detectable
 * under any number of prefixes.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace vexa {

Error Error::code(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
}

Error Error::wrap(std::string prefix, Error cause) {
    Error e;
    e.text_ = std::move(prefix) + ": " + cause.text_;
    // The shared pointer keeps Error copyable while the cause stays reachable for those chain
    // walks.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
    Error e;
    e.text_.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
    e.errnum_ = errnum;
    return e;
}

Error Error::system(std::string_view op, int errnum) {
    Error e;
    e.text_.append(op).append(": ").append(std::strerror(errnum));
    e.errnum_ = errnum;
    return e;
}

Error Error::unavailable(std::string message) {
    Error e;
    e.text_ = std::move(message);
    e.unavailable_ = true;
    return e;
}

int Error::errnum() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->errnum_ != 0) return e->errnum_;
    }
    return 0;
}

bool Error::isUnavailable() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->unavailable_) return true;
    }
    return false;
}

bool Error::notFound() const noexcept { return errnum() == ENOENT; }

}  // namespace vexa
