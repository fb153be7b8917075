#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, when missing;
# given package names, installs those instead (the fleet and fuzz set-ups).
set -euo pipefail

default_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev
  # vexa-certificate-probe reads NSS databases through libnss3; its tests use
  # the consumers it probes: NSS's tools, p11-kit (and the Java packages below).
  libnss3-dev libsqlite3-dev libnss3-tools p11-kit
  ca-certificates openssl sudo util-linux strace python3 time
  # The schema tests validate documents with /usr/bin/python3.
  python3-jsonschema
  # make format, make format-check, make lint (scripts/lint.sh)
  clang-format-16 clang-tidy-16 shellcheck flake8
  # The store tests tell the Java keystore hook of a removed root and read the keystore back.
  ca-certificates-java default-jre-headless
  # Debian packaging: make deb, make release-deb, make deb-test
  debhelper dpkg-dev fakeroot lintian pandoc bash-completion man-db systemd
)
if [ $# -gt 0 ]; then packages=("$@"); else packages=("${default_packages[@]}"); fi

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
