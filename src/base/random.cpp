#include "base/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace vexa {

std::string randomDigits() {
    std::uint32_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // Without the kernel's generator a varying value still keeps retries apart.
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        value = static_cast<std::uint32_t>(ticks) ^ (static_cast<std::uint32_t>(::getpid()) << 16);
    }
    return std::to_string(value);
}

}  // namespace vexa
