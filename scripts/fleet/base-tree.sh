#!/usr/bin/env bash
# Builds (once) the Debian 12 base tree that every throwaway fleet host starts from,
# and prints its path. Later calls find the finished tree and return at once.
#
#   scripts/fleet/base-tree.sh [CACHE_DIR]     (default: .fleet-cache in the worktree)
#
# The tree is made by debootstrap from the first Debian mirror that apt on this
# machine uses. debootstrap mounts /proc and /sys inside its target while it works;
# it runs in a private mount namespace so none of those mounts reach the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-${FLEET_CACHE:-$here/.fleet-cache}}
suite=bookworm
# python3 for Ansible's modules, python3-apt for installing the installer's package,
# ca-certificates-java with a headless JRE for the Java keystore
# (/etc/ssl/certs/java/cacerts, its update-ca-certificates hook, and keytool),
# openssh-server and sudo for the hosts reached over SSH as an operator who
# becomes root through sudo; p11-kit-modules for the trust module that Firefox is made
# to load on the host that follows.
packages=ca-certificates,python3,python3-apt,ca-certificates-java,default-jre-headless,openssh-server,sudo,p11-kit-modules
# A changed package list makes a new tree; the old one stays until removed by hand.
tree="$cache/$suite-base-$(echo "$suite $packages" | sha256sum | cut -c1-8)"

if [ -f "$tree/.complete" ]; then
  echo "$tree"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "base-tree.sh: needs root (debootstrap)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "base-tree.sh: debootstrap missing; run scripts/fleet/setup.sh" >&2; exit 1; }

# The mirror apt already uses: deb822 sources first, then one-line sources.
mirror=$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
      | awk '{print $2}'
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | awk '{ for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
  } | grep -E '/debian/?$' | head -n1
) || true
mirror=${mirror:-http://deb.debian.org/debian}

rm -rf "$tree.partial"
mkdir -p "$cache"
echo "debootstrap $suite from $mirror into $tree (first run only)" >&2
start=$(date +%s)
unshare --mount --propagation private \
  debootstrap --variant=minbase --include="$packages" "$suite" "$tree.partial" "$mirror" >&2
# Nothing of a package cache is needed on the hosts, and no host shares SSH host
# keys with another: the fleet test makes every host's keys for its run.
rm -rf "$tree.partial"/var/cache/apt/archives/*.deb "$tree.partial"/etc/ssh/ssh_host_*
touch "$tree.partial/.complete"
mv "$tree.partial" "$tree"
echo "base tree ready in $(( $(date +%s) - start )) s" >&2
echo "$tree"
