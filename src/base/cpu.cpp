#include "base/cpu.hpp"

#include <atomic>

namespace vexa {
namespace {

std::atomic<bool> portableForced{false};

}  // namespace

bool useAvx2() noexcept {
    static const bool available = [] {
        __builtin_cpu_init();
        // An int in GCC, a bool in Clang.
        return static_cast<bool>(__builtin_cpu_supports("avx2"));
    }();
    return available && !portableForced.load(std::memory_order_relaxed);
}

void forcePortablePathsForTesting(bool portable) noexcept { portableForced.store(portable, std::memory_order_relaxed); }

}  // namespace vexa
