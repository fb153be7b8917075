// OpenSSL's reasons for a failure, as the text of the installer's messages.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// The reason of the first error OpenSSL queued on this thread ("bad
// decrypt"), or `fallback` when none is queued or OpenSSL has no text for
// it. The queue is emptied either way, so that an old error is never
// reported for a later failure.
std::string opensslReason(std::string_view fallback);

}  // namespace vexa
