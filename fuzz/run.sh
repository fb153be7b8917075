#!/usr/bin/env bash
# Builds the fuzz targets and runs each for FUZZ_SECONDS on a scratch copy of
# its corpus, so new inputs stay out of the tree. Prints executions and
# coverage per target; stops with the path of the input when a target fails.
#
#   fuzz/run.sh [target...]        (default: every target)
#   FUZZ_SECONDS=60 BUILD_FUZZ=build-fuzz JOBS=2
#   FUZZ_WORK=<dir>   scratch folder to use and keep (default: a new one, removed on success)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${FUZZ_SECONDS:-60}
build=${BUILD_FUZZ:-$root/build-fuzz}
jobs=${JOBS:-2}
work=${FUZZ_WORK:-}
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-fuzz.XXXXXX")
  keep=0
fi

"$here/setup.sh"
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs"

dictionary() {
  case "$1" in
    json_*) echo "$here/dict/json.dict" ;;
    pem) echo "$here/dict/pem.dict" ;;
    x509 | x509_der | x509_differential) echo "$here/dict/der.dict" ;;
    options) echo "$here/dict/options.dict" ;;
    time) echo "$here/dict/time.dict" ;;
  esac
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$here"/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz_$target"
  corpus="$work/$target/corpus"
  artifacts="$work/$target/artifacts"
  log="$work/$target/fuzz.log"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$here/corpus/$target" ] && cp -r "$here/corpus/$target/." "$corpus/"
  [ -d "$here/grown/$target" ] && cp -r "$here/grown/$target/." "$corpus/"
  # Every input that ever failed must pass again before fuzzing starts.
  if [ -d "$here/regressions/$target" ] && [ -n "$(ls -A "$here/regressions/$target")" ]; then
    "$binary" -runs=0 "$here/regressions/$target"/* >"$work/$target/regressions.log" 2>&1 || {
      tail -n 40 "$work/$target/regressions.log" >&2
      input=$(sed -n 's/^Running: //p' "$work/$target/regressions.log" | tail -n 1)
      echo "fuzz: $target FAILED on regression input $input (log: $work/$target/regressions.log)" >&2
      exit 1
    }
  fi
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  dict=$(dictionary "$target")
  [ -n "$dict" ] && options+=(-dict="$dict")
  echo "fuzz: $target for ${seconds}s" >&2
  if ! "$binary" "${options[@]}" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    crash=$(find "$artifacts" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | head -n 1)
    echo "fuzz: $target FAILED on input $artifacts/$crash (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  files=$(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l)
  summary+=("$(printf '%-14s %12s %8s %8s %8s' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$files")")
done

printf '%-14s %12s %8s %8s %8s\n' target executions cov ft corpus
printf '%s\n' "${summary[@]}"
# A scratch folder of this run's own making goes when every target passed.
if [ "$keep" -eq 1 ]; then echo "fuzz: scratch corpora and logs in $work" >&2; else rm -rf "$work"; fi
