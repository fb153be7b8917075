#!/usr/bin/env bash
# An install of 8 certificates (4 roots, one intermediate under each) at
# system scope with the real update-ca-certificates, inside a private mount
# namespace so that the machine's trust store is never touched. The utility
# is wrapped by a stand-in that runs the real one and logs how long each run
# took; the installer's own time is the total less the utility's.
#
#   sudo scripts/perf_install.sh build/vexa-certificate-installer
#
# Target: the installer's own share <= 10% of the total. Exits 1 when missed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=perf_common.sh
. "$here/perf_common.sh"

bin=$(perf_binary "${1:-}")
perf_require_root
utility=/usr/sbin/update-ca-certificates
[ -x "$utility" ] || perf_die "$utility is missing: run scripts/setup.sh"

PERF_WORK=$(mktemp -d /tmp/vexa-perf-install-XXXXXX)
[ -n "${PERF_KEEP:-}" ] || trap 'rm -rf "$PERF_WORK"' EXIT
chmod 755 "$PERF_WORK"

pin=$(perf_make_catalog "$PERF_WORK/catalog" 4 1)
# The wrapper must pass the installer's custody check: a root-owned regular
# file that nobody else can write.
cat >"$PERF_WORK/update-ca-certificates" <<EOF
#!/bin/sh
start=\$(date +%s%N)
$PERF_WORK/real-update-ca-certificates "\$@"
status=\$?
echo \$((\$(date +%s%N) - start)) >>$PERF_WORK/refresh.log
exit \$status
EOF
chmod 755 "$PERF_WORK/update-ca-certificates"
touch "$PERF_WORK/real-update-ca-certificates" "$PERF_WORK/refresh.log"

perf_namespace "
  mount --bind '$utility' '$PERF_WORK/real-update-ca-certificates'
  mount --bind '$PERF_WORK/update-ca-certificates' '$utility'
  start=\$(date +%s%N)
  '$bin' install --catalog '$PERF_WORK/catalog/catalog.json' --catalog-sha256 '$pin' --scope system \
    >'$PERF_WORK/receipt.json' || true
  echo \$((\$(date +%s%N) - start)) >'$PERF_WORK/total'
"
grep -q '"status": "completed"' "$PERF_WORK/receipt.json" || {
  cat "$PERF_WORK/receipt.json" >&2
  perf_die "the install did not complete"
}

total=$(cat "$PERF_WORK/total")
runs=$(wc -l <"$PERF_WORK/refresh.log")
refresh=$(awk '{s += $1} END {printf "%.0f", s}' "$PERF_WORK/refresh.log")
own=$((total - refresh))
echo "install of 8 certificates at system scope with the real $utility"
awk -v t="$total" -v r="$refresh" -v o="$own" -v n="$runs" 'BEGIN {
  printf "  total       %7.2f s\n", t / 1e9
  printf "  refresh     %7.2f s   (%d runs, %.2f s each on average)\n", r / 1e9, n, n ? r / n / 1e9 : 0
  printf "  installer   %7.2f s   (%.1f%% of the total; target <= 10%%)\n", o / 1e9, 100 * o / t
}'
if [ "$runs" -ne 8 ] || [ $((own * 10)) -gt "$total" ]; then
  echo "  TARGET MISSED"
  exit 1
fi
