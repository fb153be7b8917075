#!/usr/bin/env bash
# Checks the include direction of the source folders. A file in src/<folder>/
# may include the headers of its own folder and of every library that
# vexa_<folder> reaches through the DEPS of its vexa_library line in
# CMakeLists.txt (none for a line without DEPS), and nothing else. Every
# library sees all of src/, so a header of a higher layer would still
# compile: only this check notices it.
#
#   scripts/check_layers.sh [source-root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"

# The direct dependencies of each library, named by folder; imported
# targets (OpenSSL::Crypto and the like) are not folders and are dropped.
declare -A deps
while read -r name list; do
    deps[$name]="$list"
done < <(sed -n 's/^vexa_library(\([a-z_]*\)\( DEPS \(.*\)\)\{0,1\})$/\1 \3/p' "$root/CMakeLists.txt" |
    sed 's/[^ ]*::[^ ]*//g; s/vexa_//g')

# Every library below $1: its dependencies and theirs, each once, space-separated.
below() {
    local todo=("$1") seen=" " name dep
    while ((${#todo[@]})); do
        name=${todo[0]}
        todo=("${todo[@]:1}")
        for dep in ${deps[$name]:-}; do
            if [[ $seen != *" $dep "* ]]; then
                seen+="$dep "
                todo+=("$dep")
            fi
        done
    done
    echo "$seen"
}

status=0
for dir in "$root"/src/*/; do
    folder=$(basename "$dir")
    if [[ ! -v deps[$folder] ]]; then
        echo "src/$folder/: no vexa_library($folder DEPS ...) line in CMakeLists.txt"
        status=1
        continue
    fi
    allowed=" $folder$(below "$folder")"
    while IFS=: read -r file line text; do
        included=$(sed 's/^#include "\([^/"]*\)\/.*/\1/' <<<"$text")
        if [[ $allowed != *" $included "* ]]; then
            echo "${file#"$root"/}:$line: src/$folder/ may not include $included/ (allowed:$allowed)"
            status=1
        fi
    done < <(grep -Hn '^#include "[^"]*/' "$dir"*.hpp "$dir"*.cpp 2>/dev/null || true)
done
# The programs beside the installer: tools/<folder> may include its own
# headers (as <folder>/...) and those of the libraries it links.
declare -A tool_deps=(
    [catalog]="catalog crypto fs record base"
    [probe]="probe store state catalog crypto process fs record base"
    [follow]="follow store state catalog crypto process fs record base"
)
for dir in "$root"/tools/*/; do
    folder=$(basename "$dir")
    if [[ ! -v tool_deps[$folder] ]]; then
        echo "tools/$folder/: no entry in tool_deps of scripts/check_layers.sh"
        status=1
        continue
    fi
    allowed=" ${tool_deps[$folder]} "
    while IFS=: read -r file line text; do
        included=$(sed 's/^#include "\([^/"]*\)\/.*/\1/' <<<"$text")
        if [[ $allowed != *" $included "* ]]; then
            echo "${file#"$root"/}:$line: tools/$folder/ may not include $included/ (allowed:$allowed)"
            status=1
        fi
    done < <(grep -Hn '^#include "[^"]*/' "$dir"*.hpp "$dir"*.cpp 2>/dev/null || true)
done
exit $status
