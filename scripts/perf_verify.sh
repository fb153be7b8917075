#!/usr/bin/env bash
# A whole `verify --scope system` process against a reference program that
# does the least work any snapshot of the trust bundle must do (read the
# file, find each PEM block, join its lines, EVP_DecodeBlock, SHA-256:
# bench/bundle_floor.cpp), on trust bundles of four sizes: the machine's own
# bundle as it is, 8 MiB, 32 MiB (the bound) and 32 MiB minus one byte, each
# built from the machine's certificates repeated (then single certificates,
# then line feeds to the exact size).
#
# verify loads a catalog of a root and an intermediate, as fleets use, so
# that the rows measure start-up and the bundle. A first row with an empty
# bundle shows what both programs cost before any bundle work. The
# machine's bundle is measured a second time with a catalog of 64
# certificates (8 roots with 7 intermediates each); that row states the
# share of verify's time that its 62 further signature checks take (the
# difference to the 2-certificate row) and has no target.
#
# For each size, inside a private mount namespace (so the machine's trust
# store is never touched), the two programs run in turn for ROUNDS rounds
# (the first of the pair alternating) after one unmeasured run of each. A
# run's figure is its CPU time (user + system, from wait4), which other load
# on the machine disturbs far less than wall time. The table shows the median
# CPU time of each program, the median of the per-round ratios, and the peak
# resident memory of the largest verify run.
#
#   sudo scripts/perf_verify.sh build/vexa-certificate-installer [build/bench/bundle_floor [ROUNDS]]
#
# Then, in process, loadCatalog on a catalog of 64 certificates against the
# same checks written the plain way with OpenSSL (read and hash each file,
# d2i_X509, X509_verify against the issuer's key): bench/catalog_bench.cpp,
# ROUNDS repetitions of each in Google Benchmark's random interleaving. The
# row shows the median CPU time per load of each and the median of the
# ratios of the repetitions paired by their index.
#
# The targets depend on the processor, which the first line names. Where it
# has the SHA extensions (SHA-256 costs little, so the snapshot's own work
# shows): verify <= 0.6 x the reference at 8 MiB and 32 MiB, <= 1.2 x on the
# machine's bundle with the 2-certificate catalog, and peak memory <= 16 MiB
# at every size (the bundle is read through a fixed window). Without them:
# <= 1.0 x at 8 MiB and 32 MiB, <= 1.5 x on the machine's bundle, and peak
# memory <= 1.25 x bundle + 16 MiB. loadCatalog <= 0.8 x the plain way
# everywhere. Exits 1 when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=perf_common.sh
. "$here/perf_common.sh"

bin=$(perf_binary "${1:-}")
floor=${2:-$(dirname "$bin")/bench/bundle_floor}
rounds=${3:-5}
perf_require_root
command -v python3 >/dev/null || perf_die "python3 is missing: run scripts/setup.sh"
[ -x "$floor" ] || perf_die "no $floor: build with -DVEXA_BENCHMARKS=ON"
floor=$(perf_binary "$floor")
catalog_bench=$(dirname "$floor")/catalog_bench
[ -x "$catalog_bench" ] || perf_die "no $catalog_bench: build with -DVEXA_BENCHMARKS=ON"
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 3 ]; then perf_die "ROUNDS must be a number of at least 3"; fi

PERF_WORK=$(mktemp -d /tmp/vexa-perf-verify-XXXXXX)
trap 'rm -rf "$PERF_WORK"' EXIT
chmod 755 "$PERF_WORK"
pin2=$(perf_make_catalog "$PERF_WORK/catalog2" 1 1)
pin64=$(perf_make_catalog "$PERF_WORK/catalog64" 8 7)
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

# Runs inside the namespace: ROUNDS interleaved pairs of runs, one JSON
# object out. Each run's output goes to a file; verify must exit 0 with a
# verified receipt every time, and the reference must count the certificates.
cat >"$PERF_WORK/measure.py" <<'EOF'
import json, os, sys
out, rounds, verify, floor = sys.argv[1], int(sys.argv[2]), sys.argv[3:-1], [sys.argv[-1], '/etc/ssl/certs/ca-certificates.crt']

def run(argv, path):
    with open(path, 'wb') as sink:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, sink.fileno(), 1)])
        _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    text = open(path, 'rb').read()
    return code, text, usage.ru_utime + usage.ru_stime, usage.ru_maxrss

def verify_run():
    code, text, cpu, rss = run(verify, out + '.receipt')
    if code != 0 or b'"status": "verified"' not in text:
        sys.exit('verify did not succeed (exit %d):\n%s' % (code, text.decode(errors='replace')))
    return cpu, rss

def floor_run():
    code, text, cpu, rss = run(floor, out + '.count')
    if code != 0 or not text.strip().isdigit():
        sys.exit('the reference program failed (exit %d): %r' % (code, text))
    return cpu, int(text)

verify_run(), floor_run()  # page cache and dynamic loader warm for both
pairs, rss, certs = [], 0, 0
for i in range(rounds):
    if i % 2 == 0:
        (v, r), (f, certs) = verify_run(), floor_run()
    else:
        (f, certs), (v, r) = floor_run(), verify_run()
    pairs.append((v, f))
    rss = max(rss, r)
json.dump({'pairs': pairs, 'rss_kib': rss, 'certs': certs}, open(out, 'w'))
EOF

load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu_flag() { if grep -qw "$1" /proc/cpuinfo; then echo yes; else echo no; fi; }
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
sha=$(cpu_flag sha_ni)
echo "CPU: ${model:-unknown}, $(nproc) cores; SHA extensions: $sha; AVX2: $(cpu_flag avx2)"
if [ "$sha" = yes ]; then
  target_machine=1.2 target_large=0.6 rss_fixed=16
else
  target_machine=1.5 target_large=1.0 rss_fixed=
fi
echo "load average at start: $(load); $rounds rounds, CPU time (user + system) of whole processes"
missed=0
machine_ms=
printf '%-14s %8s %6s %10s %9s %6s %7s %8s %7s\n' bundle bytes certs "verify ms" "floor ms" ratio target "rss MiB" limit
for size in empty 0 0-64 8388608 33554432 33554431; do
  bundle=$PERF_WORK/ca-certificates-${size%-64}.crt
  if [ "$size" = empty ]; then : >"$bundle"; elif [ "$size" != 0-64 ]; then make_bundle "$size" "$bundle"; fi
  bytes=$(stat -c %s "$bundle")
  catalog=$PERF_WORK/catalog2 pin=$pin2 against=
  case $size in
    empty) name="empty"; target=- ;;
    0) name=machine; target=$target_machine ;;
    0-64) name="machine, 64"; target=- catalog=$PERF_WORK/catalog64 pin=$pin64 against=$machine_ms ;;
    8388608) name="8 MiB"; target=$target_large ;;
    33554432) name="32 MiB"; target=$target_large ;;
    *) name="32 MiB - 1"; target=- ;;
  esac

  rm -f "$PERF_WORK/result.json"
  perf_namespace "
    cp '$bundle' /etc/ssl/certs/ca-certificates.crt
    python3 '$PERF_WORK/measure.py' '$PERF_WORK/result.json' '$rounds' '$bin' verify \
      --catalog '$catalog/catalog.json' --catalog-sha256 '$pin' --scope system '$floor'
  " || perf_die "the $name bundle could not be measured"

  python3 - "$PERF_WORK/result.json" "$name" "$bytes" "$target" "$rss_fixed" "$against" <<'EOF' || missed=1
import json, statistics, sys
path, name, size, target, fixed, against = sys.argv[1:]
result = json.load(open(path))
pairs = result['pairs']
verify = statistics.median(v for v, _ in pairs) * 1000
floor = statistics.median(f for _, f in pairs) * 1000
ratio = statistics.median(v / f for v, f in pairs)
rss = result['rss_kib'] / 1024
limit = float(fixed) if fixed else 1.25 * int(size) / 1048576 + 16
note = ''
if against:
    extra = verify - float(against)
    note = f"  62 more signature checks: {extra:.1f} ms, {extra / verify:.0%} of verify"
print(f"{name:<14} {int(size):8d} {result['certs']:6d} {verify:10.1f} {floor:9.1f} {ratio:6.2f} {target:>7} {rss:8.1f} {limit:7.1f}{note}")
sys.exit(0 if (target == '-' or ratio <= float(target)) and rss <= limit else 1)
EOF
  [ "$size" != 0 ] || machine_ms=$(python3 -c 'import json, statistics, sys
print(statistics.median(v for v, _ in json.load(open(sys.argv[1]))["pairs"]) * 1000)' "$PERF_WORK/result.json")
done
echo
# The catalog row: loadCatalog and the plain way, each repetition a CPU time
# per load; a repetition that failed (a catalog refused, a signature that did
# not verify) fails the row.
printf '%-12s %6s %15s %9s %6s %7s\n' "in process" certs "loadCatalog ms" "plain ms" ratio target
"$catalog_bench" --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$PERF_WORK/catalog.json" 2>"$PERF_WORK/catalog.err" ||
  perf_die "catalog_bench failed: $(cat "$PERF_WORK/catalog.err")"
python3 - "$PERF_WORK/catalog.json" 0.8 <<'EOF' || missed=1
import json, statistics, sys
path, target = sys.argv[1:]
runs = {'BM_LoadCatalog': {}, 'BM_Baseline': {}}
certs = None
for run in json.load(open(path))['benchmarks']:
    if run['name'] not in runs or run.get('run_type') != 'iteration':
        continue
    if run.get('error_occurred'):
        sys.exit('%s failed: %s' % (run['name'], run.get('error_message', '')))
    scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[run['time_unit']]
    runs[run['name']][run['repetition_index']] = run['cpu_time'] * scale
    if run['name'] == 'BM_LoadCatalog':
        certs = int(run['certificates'])
load, plain = runs['BM_LoadCatalog'], runs['BM_Baseline']
if not load or sorted(load) != sorted(plain):
    sys.exit('catalog_bench reported unpaired repetitions: %s and %s' % (sorted(load), sorted(plain)))
ratio = statistics.median(load[i] / plain[i] for i in load)
print(f"{'catalog':<12} {certs:6d} {statistics.median(load.values()):15.1f} "
      f"{statistics.median(plain.values()):9.1f} {ratio:6.2f} {target:>7}")
sys.exit(0 if ratio <= float(target) else 1)
EOF
echo "load average at end: $(load)"
[ $missed -eq 0 ] || echo "A TARGET WAS MISSED"
exit $missed
