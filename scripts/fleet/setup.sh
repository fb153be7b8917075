#!/usr/bin/env bash
# Installs the Debian 12 packages that the Ansible collection's checks and the
# fleet test need, when missing: Ansible (with community.general for the chroot
# connection), ansible-lint, pytest, debootstrap for the hosts, and python3's
# cryptography for the test catalogs. `make test` does not need any of them.
set -euo pipefail

packages=(ansible ansible-lint python3-pytest python3-cryptography debootstrap)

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
