#!/usr/bin/env bash
# Builds the Debian packages in a clean copy of the tree and checks them with lintian.
#
#   packaging/build-deb.sh OUTDIR [CATALOG_DIR]
#
# Without CATALOG_DIR: the plain package, with no catalog and no compiled-in pin.
# With CATALOG_DIR (a directory holding catalog.json and the certificate files it
# names): a release package for that catalog. The catalog's SHA-256 becomes the
# release pin, the catalog is installed as the default catalog, and the package
# version is the installer's version followed by "+catalog" and the catalog's version.
#
# The copy is made in $WORKDIR (default build/deb); the source package, the binary
# packages and the .changes land in OUTDIR. DEB_BUILD_OPTIONS is passed on
# (for example "nocheck parallel=2").
set -euo pipefail

out=${1:?usage: build-deb.sh OUTDIR [CATALOG_DIR]}
catalog_dir=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
work=${WORKDIR:-$top/build/deb}
package=vexa-certificate-installer

mkdir -p "$out"
out=$(cd "$out" && pwd)

# A clean copy of the sources: what git tracks (and new files not yet ignored),
# or, outside a git checkout, the tree without build directories.
rm -rf "$work"
mkdir -p "$work/$package"
src="$work/$package"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$src" -xf -
else
    tar -C "$top" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$src" -xf -
fi

if [ -n "$catalog_dir" ]; then
    [ -f "$catalog_dir/catalog.json" ] || { echo "build-deb: no catalog.json in $catalog_dir" >&2; exit 1; }
    # Copy the catalog and exactly the files it names; print the version and the identifier.
    read -r catalog_version catalog_id < <(python3 - "$catalog_dir" "$src/release-catalog" <<'PY'
import json, os, re, shutil, sys
source, target = sys.argv[1], sys.argv[2]
with open(os.path.join(source, "catalog.json"), "rb") as f:
    catalog = json.loads(f.read())
version = catalog.get("version")
if not isinstance(version, int) or isinstance(version, bool) or version < 1:
    sys.exit("build-deb: the catalog's version must be an integer of at least 1")
catalog_id = catalog.get("catalog_id")
if not isinstance(catalog_id, str) or not re.fullmatch(r"[a-z0-9][a-z0-9_-]{0,63}", catalog_id):
    sys.exit("build-deb: the catalog's catalog_id is not a valid identifier")
os.makedirs(target)
shutil.copyfile(os.path.join(source, "catalog.json"), os.path.join(target, "catalog.json"))
for entry in catalog.get("certificates") or []:
    name = os.path.normpath(entry["file"])
    if os.path.isabs(name) or name.startswith(".."):
        sys.exit("build-deb: certificate file outside the catalog directory: " + entry["file"])
    os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
    shutil.copyfile(os.path.join(source, name), os.path.join(target, name))
print(version, catalog_id)
PY
    )
    [ -n "${catalog_version:-}" ] || exit 1
    pin=$(sha256sum "$src/release-catalog/catalog.json" | cut -d' ' -f1)
    base=$(cd "$src" && dpkg-parsechangelog -S Version)
    maintainer=$(cd "$src" && dpkg-parsechangelog -S Maintainer)
    version="$base+catalog$catalog_version"
    {
        printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
        printf '  * Release build for catalog %s version %s\n' "$catalog_id" "$catalog_version"
        printf '    (SHA-256 %s).\n\n' "$pin"
        printf ' -- %s  %s\n\n' "$maintainer" "$(date -u -R)"
        cat "$src/debian/changelog"
    } > "$src/debian/changelog.new"
    mv "$src/debian/changelog.new" "$src/debian/changelog"
    echo "build-deb: release package $version for catalog $catalog_id, pin $pin" >&2
fi

(cd "$src" && dpkg-buildpackage -us -uc)

version=$(cd "$src" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
changes="$work/${package}_${version}_${arch}.changes"
# Lintian over the source and binary packages: any error or warning fails the build.
lintian --fail-on error,warning --info "$changes"

# Hand over what the .changes lists, and the .changes itself.
files=$(sed -n '/^Files:/,/^[^ ]/{/^ /{s/.* //;p}}' "$changes")
for f in $files; do cp "$work/$f" "$out/"; done
cp "$changes" "$out/"
echo "build-deb: packages in $out:" >&2
for f in $files; do echo "  $f" >&2; done
