#!/usr/bin/env bash
# Installs the Debian 12 packages the fuzz build needs, when missing: clang 16
# with libFuzzer and the sanitizer runtimes, and LLVM's libc++ (GCC 12's
# libstdc++ has no std::expected under clang).
set -euo pipefail

packages=(
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16
  cmake ninja-build libssl-dev nlohmann-json3-dev python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
