#!/usr/bin/env bash
# The publisher's side first, then the administrator's, in a throwaway
# directory and HOME: a signing key, a catalog built from the example
# manifest, its signature and check, then verify, plan, install and status
# of that very catalog at user scope, and last the consumer-trust probe's table
# for it (when PROBE is given). As root, with FOLLOW given: inside a private
# mount namespace, a system-scope install and the probe's table before and
# after vexa-certificate-follow makes root's Chromium follow the managed roots.
set -euo pipefail
usage="usage: publish_demo.sh CATALOG_TOOL INSTALLER [PROBE [FOLLOW]]"
tool=${1:?$usage}
installer=${2:?$usage}
probe=${3:-}
follow=${4:-}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"

step() { echo "== $*" >&2; }

step "publisher: vexa-certificate-catalog keygen (passphrase from a file)"
printf 'demo passphrase, not for real keys\n' > "$work/passphrase"
chmod 600 "$work/passphrase"
public_key=$("$tool" keygen --out "$work/signing-key.pem" --passphrase-file "$work/passphrase")
echo "public key: $public_key" >&2

step "publisher: vexa-certificate-catalog build examples/catalog-manifest.json"
pin=$("$tool" build "$here/examples/catalog-manifest.json" --out "$work/catalog")
echo "catalog pin: $pin" >&2
ls -l "$work/catalog" >&2

step "publisher: vexa-certificate-catalog sign"
"$tool" sign --catalog "$work/catalog/catalog.json" --key "$work/signing-key.pem" \
  --passphrase-file "$work/passphrase" --out "$work/catalog.sig"

step "publisher: vexa-certificate-catalog check"
"$tool" check --catalog "$work/catalog/catalog.json" --catalog-sha256 "$pin" \
  --catalog-signature "$work/catalog.sig" --catalog-public-key "$public_key"

set +e
for cmd in verify plan install status; do
  step "administrator: vexa-certificate-installer $cmd --scope user"
  HOME="$work/home" "$installer" "$cmd" --catalog "$work/catalog/catalog.json" --catalog-sha256 "$pin" \
    --catalog-signature "$work/catalog.sig" --catalog-public-key "$public_key" --scope user
  echo "(exit status $?)" >&2
done

if [ -n "$probe" ]; then
  # The reference is the system store, which a user-scope install leaves alone:
  # the demo's certificates show as absent there, with no finding about them
  # (exit status 2 only for stores of this machine that do not follow it at all).
  step "administrator: vexa-certificate-probe (which programs trust the catalog)"
  HOME="$work/home" "$probe" --catalog "$work/catalog/catalog.json" --catalog-sha256 "$pin" \
    --catalog-signature "$work/catalog.sig" --catalog-public-key "$public_key"
  echo "(exit status $?)" >&2
fi

if [ -n "$probe" ] && [ -n "$follow" ]; then
  if [ "$(id -u)" != 0 ]; then
    step "administrator: vexa-certificate-follow (skipped: it needs root, for a private mount namespace)"
  else
    # Everything below writes only into throwaway overlays that vanish with
    # the namespace: the machine's trust store and /root stay as they are.
    catalog=(--catalog "$work/catalog/catalog.json" --catalog-sha256 "$pin"
      --catalog-signature "$work/catalog.sig" --catalog-public-key "$public_key")
    # shellcheck disable=SC2016  # the inner script's expansions are its own
    "$here/scripts/private-namespace.sh" --overlay /etc --overlay /var/lib \
      --overlay /usr/local/share/ca-certificates --tmpfs /root -- \
      env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -c '
        step() { echo "== $*" >&2; }
        installer=$1 probe=$2 follow=$3; shift 3
        step "administrator: vexa-certificate-installer install --scope system (private namespace)"
        "$installer" install "$@" --scope system >/dev/null || exit 1
        mkdir -p /root/.pki/nssdb && certutil -N -d sql:/root/.pki/nssdb --empty-password
        step "administrator: vexa-certificate-probe --home /root, before vexa-certificate-follow"
        "$probe" "$@" --home /root
        step "administrator: vexa-certificate-follow follow chromium --user root"
        "$follow" follow chromium --user root "$@" | sed -n "/\"actions\"/,/]/p" >&2
        step "administrator: vexa-certificate-probe --home /root, after vexa-certificate-follow"
        "$probe" "$@" --home /root
        step "administrator: vexa-certificate-follow undo chromium"
        "$follow" undo chromium | sed -n "/\"actions\"/,/]/p" >&2
        true' demo "$installer" "$probe" "$follow" "${catalog[@]}"
    echo "(exit status $?)" >&2
  fi
fi
