#!/usr/bin/env bash
# The store snapshot and `verify` at system scope against trust bundles of
# four sizes: the machine's own bundle as it is, 8 MiB, 32 MiB (the bound)
# and 32 MiB minus one byte, each built from the machine's certificates
# repeated (then single certificates, then line feeds to the exact size).
#
# For each size: peak resident memory and wall time of the whole `verify`
# process (/usr/bin/time -v, inside a private mount namespace, so the
# machine's trust store is never touched), and the snapshot timed beside a
# floor that does only what any reader must: read the file, find the PEM
# blocks, decode base64, SHA-256 each block (bench/snapshot_bench).
#
#   sudo scripts/perf_verify.sh build/vexa-certificate-installer [build/bench/snapshot_bench]
#
# Targets: snapshot <= 1.5 x floor on the machine's bundle and <= 2 x at
# 32 MiB; peak memory <= 1.25 x bundle + 16 MiB at every size.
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
[ -x "$bench" ] || perf_die "no $bench: build with -DVEXA_BENCHMARKS=ON"

PERF_WORK=$(mktemp -d /tmp/vexa-perf-verify-XXXXXX)
trap 'rm -rf "$PERF_WORK"' EXIT
chmod 755 "$PERF_WORK"
pin=$(perf_make_catalog "$PERF_WORK/catalog" 8 7)
machine=/etc/ssl/certs/ca-certificates.crt

# make_bundle SIZE OUT: the machine's bundle grown (or kept, for 0) to SIZE bytes.
make_bundle() {
  python3 - "$machine" "$2" "$1" <<'EOF'
import re, sys
source = open(sys.argv[1], 'rb').read()
bound = int(sys.argv[3]) or len(source)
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
}

missed=0
printf '%-12s %8s %7s %9s %9s %6s %7s %9s %7s\n' bundle bytes certs "snap ms" "floor ms" ratio target "rss MiB" target
for size in 0 8388608 33554432 33554431; do
  bundle=$PERF_WORK/ca-certificates-$size.crt
  make_bundle "$size" "$bundle"
  bytes=$(stat -c %s "$bundle")
  certs=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$bundle")
  case $size in
    0) name=machine; time_target=1.5 ;;
    8388608) name="8 MiB"; time_target=- ;;
    33554432) name="32 MiB"; time_target=2.0 ;;
    *) name="32 MiB - 1"; time_target=- ;;
  esac

  perf_namespace "
    cp '$bundle' /etc/ssl/certs/ca-certificates.crt
    /usr/bin/time -v -o '$PERF_WORK/time.txt' '$bin' verify --catalog '$PERF_WORK/catalog/catalog.json' \
      --catalog-sha256 '$pin' --scope system >'$PERF_WORK/receipt.json'
  "
  grep -q '"status": "verified"' "$PERF_WORK/receipt.json" || {
    cat "$PERF_WORK/receipt.json" >&2
    perf_die "verify did not succeed on the $name bundle"
  }
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$PERF_WORK/time.txt")

  VEXA_BENCH_BUNDLE=$bundle "$bench" --benchmark_repetitions=5 --benchmark_min_time=0.5 \
    --benchmark_format=json >"$PERF_WORK/bench.json" 2>/dev/null
  python3 - "$PERF_WORK/bench.json" "$name" "$bytes" "$certs" "$time_target" "$rss_kib" <<'EOF' || missed=1
import json, sys
path, name, size, certs, target, rss_kib = sys.argv[1:]
runs = {b['run_name']: b for b in json.load(open(path))['benchmarks'] if b.get('aggregate_name') == 'median'}
snap, floor = runs['BM_Snapshot']['cpu_time'], runs['BM_Floor']['cpu_time']
ratio = snap / floor
rss = int(rss_kib) / 1024
rss_limit = 1.25 * int(size) / 1048576 + 16
print(f"{name:<12} {int(size):8d} {int(certs):7d} {snap:9.1f} {floor:9.1f} {ratio:6.2f} {target:>7} {rss:9.1f} {rss_limit:7.1f}")
ok = (target == '-' or ratio <= float(target)) and rss <= rss_limit
sys.exit(0 if ok else 1)
EOF
done
[ $missed -eq 0 ] || echo "A TARGET WAS MISSED"
exit $missed
