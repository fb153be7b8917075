#!/usr/bin/env bash
# Installs the built package inside a private mount namespace and runs the
# installer from it, as an administrator would:
#
#   packaging/deb-test.sh PACKAGE.deb|DIRECTORY
#
# (a directory: the newest vexa-certificate-installer_*.deb in it). Needs root.
#
# The namespace (scripts/private-namespace.sh) gets overlays on /usr, /etc and
# /var and empty file systems on /tmp and /run, so dpkg, the maintainer
# scripts, the trust utility and the installer write only into throwaway
# layers; hooks of update-ca-certificates (such as the Java keystore hook) are
# hidden. Nothing reaches the machine's real package database, trust store or
# state. The catalogs and receipts live in build/deb-test.
set -euo pipefail

arg=${1:?usage: deb-test.sh PACKAGE.deb|DIRECTORY}
top=$(cd "$(dirname "$0")/.." && pwd)
package=vexa-certificate-installer

if [ "$(id -u)" != 0 ]; then
    echo "deb-test: needs root for a private mount namespace" >&2
    exit 1
fi
if [ -d "$arg" ]; then
    # shellcheck disable=SC2012  # the newest by time; package file names hold no line breaks
    deb=$(ls -t "$arg"/${package}_*.deb 2>/dev/null | head -n1 || true)
    [ -n "$deb" ] || { echo "deb-test: no ${package}_*.deb in $arg" >&2; exit 1; }
else
    deb=$arg
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
echo "deb-test: testing $deb" >&2

# The namespace replaces these directories, so nothing it needs can live below them.
replaced() {
    case "$1/" in
    /tmp/* | /run/* | /usr/* | /etc/* | /var/*) return 0 ;;
    *) return 1 ;;
    esac
}
work=$(realpath -m "${WORKDIR:-$top/build/deb-test}")
if replaced "$work"; then
    # A checkout below /tmp, say: the work goes to a new directory in root's home.
    home=$(realpath -m "${HOME:-/root}")
    if replaced "$home"; then
        echo "deb-test: WORKDIR and HOME both lie below /tmp, /run, /usr, /etc or /var: $work" >&2
        exit 1
    fi
    work=$(mktemp -d "$home/vexa-deb-test.XXXXXX")
fi
rm -rf "$work"
mkdir -p "$work"
chmod 0755 "$work"
# The package and the script run inside are read from inside the namespace,
# where their own folders may be gone.
cp "$deb" "$top/packaging/deb-test-inside.sh" "$work/"
deb=$work/$(basename "$deb")
real_state_before=$(ls -d /var/lib/vexa-certificate-installer 2>/dev/null || true)

# Catalogs made from the example certificates:
#   a: the examples as they are (a root and its intermediate active);
#   b: the intermediate retired and allowed to be cleaned up;
#   c: the root too, with the legacy root made active so the profile selects something.
python3 - "$top/examples" "$work" <<'PY'
import json, os, shutil, sys
source, work = sys.argv[1], sys.argv[2]
with open(os.path.join(source, "catalog.json")) as f:
    base = json.load(f)
def write(name, change):
    catalog = json.loads(json.dumps(base))
    for entry in catalog["certificates"]:
        change(entry)
    target = os.path.join(work, name)
    os.makedirs(target)
    for entry in catalog["certificates"]:
        shutil.copyfile(os.path.join(source, entry["file"]), os.path.join(target, entry["file"]))
    with open(os.path.join(target, "catalog.json"), "w") as f:
        json.dump(catalog, f, indent=2)
def retire(*ids):
    def change(entry):
        if entry["id"] in ids:
            entry["lifecycle"] = "retired"
            entry["cleanup_allowed"] = True
        elif entry["id"] == "example-legacy-ed25519" and "example-root-2025" in ids:
            entry["lifecycle"] = "active"
    return change
write("a", lambda entry: None)
write("b", retire("example-issuing-2025"))
write("c", retire("example-issuing-2025", "example-root-2025"))
PY

mkdir -p "$work/out"

mounts=(--overlay /usr --overlay /etc --overlay /var --tmpfs /tmp --tmpfs /run)
[ ! -d /etc/ca-certificates/update.d ] || mounts+=(--tmpfs /etc/ca-certificates/update.d)
set +e
"$top/scripts/private-namespace.sh" "${mounts[@]}" -- env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb \
    DEB="$deb" WORK="$work" \
    bash "$work/deb-test-inside.sh"
status=$?
set -e

# The machine itself must be as it was.
real_status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
if [ -n "$real_status" ] && [ "$real_status" != not-installed ]; then
    echo "deb-test: FAIL: the package appears installed on the real machine" >&2
    status=1
fi
if [ -z "$real_state_before" ] && [ -e /var/lib/vexa-certificate-installer ]; then
    echo "deb-test: FAIL: /var/lib/vexa-certificate-installer appeared on the real machine" >&2
    status=1
fi

if [ "$status" = 0 ]; then
    rm -rf "$work"
    echo "deb-test: PASS" >&2
else
    echo "deb-test: FAIL (receipts kept in $work)" >&2
fi
exit "$status"
