#!/usr/bin/env bash
# `verify` end to end at system scope against a trust bundle at its bound:
# the machine's real certificates repeated up to exactly 33554432 bytes, with
# a catalog of 64 certificates (8 roots, 7 intermediates under each).
# Measures the installer's peak resident memory and wall time with
# /usr/bin/time -v, inside a private mount namespace so that the machine's
# trust store is never touched; then times the snapshot of that bundle
# against a baseline that only reads it, finds and decodes its PEM blocks,
# and hashes and parses each certificate once (bench/snapshot_bench).
#
#   sudo scripts/perf_verify.sh build/vexa-certificate-installer [build/bench/snapshot_bench]
#
# Targets: peak memory <= 1.5 x 32 MiB + 16 MiB; snapshot <= 1.3 x baseline.
# Exits 1 when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=perf_common.sh
. "$here/perf_common.sh"

bin=$(perf_binary "${1:-}")
bench=${2:-$(dirname "$bin")/bench/snapshot_bench}
perf_require_root
[ -x /usr/bin/time ] || perf_die "/usr/bin/time is missing: run scripts/setup.sh"
command -v python3 >/dev/null || perf_die "python3 is missing: run scripts/setup.sh"

PERF_WORK=$(mktemp -d /tmp/vexa-perf-verify-XXXXXX)
trap 'rm -rf "$PERF_WORK"' EXIT
chmod 755 "$PERF_WORK"

bound=33554432
pin=$(perf_make_catalog "$PERF_WORK/catalog" 8 7)
bundle=$PERF_WORK/ca-certificates.crt
# Whole copies of the machine's bundle while they fit, then single
# certificates, then line feeds up to the bound exactly.
python3 - /etc/ssl/certs/ca-certificates.crt "$bundle" "$bound" <<'EOF'
import re, sys
source = open(sys.argv[1], 'rb').read()
bound = int(sys.argv[3])
blocks = re.findall(rb'-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n', source, re.S)
out = bytearray()
while len(out) + len(source) <= bound:
    out += source
for block in blocks:
    if len(out) + len(block) > bound:
        break
    out += block
out += b'\n' * (bound - len(out))
open(sys.argv[2], 'wb').write(out)
EOF
[ "$(stat -c %s "$bundle")" -eq "$bound" ] || perf_die "the bundle is not $bound bytes"
certificates=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$bundle")

perf_namespace "
  cp '$bundle' /etc/ssl/certs/ca-certificates.crt
  /usr/bin/time -v -o '$PERF_WORK/time.txt' '$bin' verify --catalog '$PERF_WORK/catalog/catalog.json' \
    --catalog-sha256 '$pin' --scope system >'$PERF_WORK/receipt.json'
"
grep -q '"status": "verified"' "$PERF_WORK/receipt.json" || {
  cat "$PERF_WORK/receipt.json" >&2
  perf_die "verify did not succeed"
}

rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$PERF_WORK/time.txt")
elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$PERF_WORK/time.txt")
limit_kib=$(( (3 * 32 / 2 + 16) * 1024 ))
missed=0
echo "verify at system scope: 64-certificate catalog, $bound-byte bundle of $certificates certificates"
awk -v k="$rss_kib" -v l=$((limit_kib / 1024)) 'BEGIN { printf "  peak resident memory  %6.1f MiB   (target <= %d MiB)\n", k / 1024, l }'
echo "  wall time             $elapsed"
if [ "$rss_kib" -gt "$limit_kib" ]; then
  echo "  MEMORY TARGET MISSED"
  missed=1
fi

if [ ! -x "$bench" ]; then
  echo "no $bench: build with -DVEXA_BENCHMARKS=ON to time the snapshot against its baseline" >&2
  exit $missed
fi
VEXA_BENCH_BUNDLE=$bundle "$bench" --benchmark_repetitions=3 --benchmark_min_time=1 \
  --benchmark_format=json >"$PERF_WORK/bench.json" 2>/dev/null
python3 - "$PERF_WORK/bench.json" <<'EOF' || missed=1
import json, sys
runs = {b['run_name']: b for b in json.load(open(sys.argv[1]))['benchmarks'] if b.get('aggregate_name') == 'median'}
snapshot, baseline = runs['BM_Snapshot'], runs['BM_Baseline']
ratio_cpu = snapshot['cpu_time'] / baseline['cpu_time']
ratio_real = snapshot['real_time'] / baseline['real_time']
print(f"  snapshot  {snapshot['cpu_time']:8.0f} ms CPU  {snapshot['real_time']:8.0f} ms wall (median of 3)")
print(f"  baseline  {baseline['cpu_time']:8.0f} ms CPU  {baseline['real_time']:8.0f} ms wall")
print(f"  ratio     {ratio_cpu:8.2f} CPU  {ratio_real:8.2f} wall   (target <= 1.30)")
if ratio_cpu > 1.3:
    print("  TIME TARGET MISSED")
    sys.exit(1)
EOF
exit $missed
