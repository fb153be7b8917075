// The identity the process runs with.
#pragma once

namespace vexa {

// True exactly when the effective user id is 0 (nothing else is consulted).
bool isPrivileged() noexcept;

}  // namespace vexa
