#!/usr/bin/env bash
# The installer's main job against the example catalog, at user scope in a
# throwaway HOME: verify, plan, install, then status. Prints every receipt.
set -uo pipefail
bin=${1:?usage: demo.sh BINARY}
here=$(cd "$(dirname "$0")/.." && pwd)
catalog="$here/examples/catalog.json"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

if [ ! -f "$catalog" ]; then
  echo "no example catalog yet; running the installer without arguments:" >&2
  "$bin"
  exit 0
fi
pin=$(sha256sum "$catalog" | cut -d' ' -f1)
for cmd in verify plan install status; do
  echo "== vexa-certificate-installer $cmd --scope user" >&2
  HOME="$home" "$bin" "$cmd" --catalog "$catalog" --catalog-sha256 "$pin" --scope user
  echo "(exit status $?)" >&2
done
