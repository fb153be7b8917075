#!/usr/bin/env bash
# Keeps what a long run's corpus found beyond the seeds: merges the seeds and
# the corpus with libFuzzer's -merge=1 (inputs that add coverage, smallest
# first), drops the inputs the seeds already hold, and puts the rest in
# fuzz/grown/<target>/ (named by content, as libFuzzer names them), replacing
# what was there.
#
#   fuzz/keep_grown.sh TARGET CORPUS_DIR       (BUILD_FUZZ=build-fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?keep_grown.sh TARGET CORPUS_DIR}
corpus=${2:?keep_grown.sh TARGET CORPUS_DIR}
binary=${BUILD_FUZZ:-$(dirname "$here")/build-fuzz}/fuzz_$target
[ -x "$binary" ] || { echo "keep_grown.sh: $binary missing (fuzz/run.sh builds it)" >&2; exit 1; }
[ -d "$corpus" ] || { echo "keep_grown.sh: $corpus is not a folder" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-grown.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/merged"
earlier=()  # what earlier runs kept, merged in again
[ -d "$here/grown/$target" ] && earlier+=("$here/grown/$target")
"$binary" -merge=1 -timeout=25 -rss_limit_mb=2048 "$work/merged" "$here/corpus/$target" "${earlier[@]}" "$corpus" \
  >"$work/merge.log" 2>&1 || { tail -n 20 "$work/merge.log" >&2; exit 1; }
# The seeds' own inputs, by content.
declare -A seed
for f in "$here/corpus/$target"/*; do seed[$(sha1sum <"$f" | cut -c1-40)]=1; done
mkdir "$work/grown"
kept=0
for f in "$work/merged"/*; do
  sum=$(sha1sum <"$f" | cut -c1-40)
  [ -n "${seed[$sum]:-}" ] && continue
  cp "$f" "$work/grown/$sum"
  kept=$((kept + 1))
done
rm -rf "$here/grown/$target"
mkdir -p "$here/grown"
mv "$work/grown" "$here/grown/$target"
echo "$target: $kept inputs kept in fuzz/grown/$target ($(du -sh "$here/grown/$target" | cut -f1))"
