#!/usr/bin/env bash
# Installs the Debian 12 packages the fuzz build needs, when missing: clang 16
# with libFuzzer and the sanitizer runtimes, and LLVM's libc++ (GCC 12's
# libstdc++ has no std::expected under clang).
set -euo pipefail

exec "$(dirname "$0")/../scripts/setup.sh" \
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16 \
  cmake ninja-build libssl-dev nlohmann-json3-dev python3
