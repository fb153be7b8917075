// The one retry rule for system calls: retry while the kernel reports EINTR
// (a signal arrived; the call did nothing), and a bounded number of times
// while it reports EAGAIN, which on the calls made here means "try again".
// close(2) is never retried: on Linux the descriptor is gone either way.
#pragma once

#include <cerrno>

namespace vexa::fs {

inline constexpr int eagainAttempts = 16;

template <class Call>
auto retry(Call call) {
    for (int again = 0;;) {
        auto result = call();
        if (result >= 0) return result;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && ++again < eagainAttempts) continue;
        return result;
    }
}

}  // namespace vexa::fs
