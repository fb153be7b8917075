#!/usr/bin/env bash
# The metrics of the daily check and of the probe, served by the real node
# exporter: the check (daily-verify, as the daily service runs it) and the
# probe write into a scratch textfile directory at the system scope inside a
# private mount namespace; a node exporter of its own serves that directory on
# 127.0.0.1 in a network namespace of its own; the scrape is read back over
# HTTP, its series and values checked, and `promtool check metrics` run on it.
# Then `promtool check rules` and `promtool test rules` on the alert rules.
#
#   tests/scripts/metrics_exporter_test.sh SOURCE_DIR INSTALLER PROBE CATALOG_TOOL
#
# Needs root, prometheus-node-exporter and prometheus (promtool); exits 77
# (skipped) without them. The machine's trust store and any exporter it runs
# are never touched: the trust store is overlaid, the exporter listens in a
# network namespace of its own.
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}
die() {
    echo "FAILED: $*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    [ $# -eq 4 ] || die "usage: $0 SOURCE_DIR INSTALLER PROBE CATALOG_TOOL"
    [ "$(id -u)" -eq 0 ] || skip "needs root for a private mount and network namespace"
    for tool in /usr/bin/prometheus-node-exporter /usr/bin/promtool /usr/bin/curl /usr/sbin/update-ca-certificates; do
        [ -x "$tool" ] || skip "$tool is missing (packages prometheus-node-exporter, prometheus, curl, ca-certificates)"
    done
    source_dir=$(cd "$1" && pwd)
    rules=$source_dir/dist/prometheus/vexa-trust.rules.yml
    promtool check rules "$rules" || die "promtool check rules refused $rules"
    (cd "$source_dir/tests/prometheus" && promtool test rules vexa-trust.rules.test.yml) ||
        die "promtool test rules failed"

    work=$(mktemp -d /tmp/vexa-metrics-test.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    chmod 0755 "$work"
    mounts=(--overlay /usr/local/share/ca-certificates --overlay /etc/ssl/certs --overlay /var/lib)
    [ ! -d /etc/ca-certificates/update.d ] || mounts+=(--tmpfs /etc/ca-certificates/update.d)
    "$source_dir/scripts/private-namespace.sh" "${mounts[@]}" -- \
        unshare --net -- bash "$0" --inside "$source_dir" "$2" "$3" "$4" "$work"
    exit $?
fi

shift
source_dir=$1 installer=$2 probe=$3 catalog_tool=$4 work=$5
ip link set lo up

# --- a catalog: an active root, an intermediate that ends in 20 days, a retired root
certs=$work/certs
mkdir -p "$certs"
cat >"$certs/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CNF
make_root() { # make_root ID DAYS
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/$1.key" \
        -subj "/O=Metrics Test/CN=$1" -days "$2" -config "$certs/ca.cnf" -extensions ca -out "$certs/$1.pem" 2>/dev/null
}
make_root metrics-root 400
make_root metrics-old-root 400
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/issuing.key" \
    -subj "/O=Metrics Test/CN=metrics-issuing" -config "$certs/ca.cnf" -out "$certs/issuing.csr" 2>/dev/null
openssl x509 -req -in "$certs/issuing.csr" -CA "$certs/metrics-root.pem" -CAkey "$certs/metrics-root.key" \
    -days 20 -extfile "$certs/ca.cnf" -extensions ca -out "$certs/metrics-issuing.pem" 2>/dev/null
cat >"$work/manifest.json" <<JSON
{
  "schema": "VEXA.CertificateCatalogManifest.v1",
  "catalog_id": "metrics-test",
  "version": 7,
  "expires_at": "$(date -u -d '+90 days' +%Y-%m-%dT%H:%M:%SZ)",
  "certificates": [
    {"id": "metrics-root", "source": "certs/metrics-root.pem", "role": "root",
     "profiles": ["standard"], "lifecycle": "active"},
    {"id": "metrics-issuing", "source": "certs/metrics-issuing.pem", "role": "intermediate",
     "issuer_id": "metrics-root", "profiles": ["standard"], "lifecycle": "active"},
    {"id": "metrics-old-root", "source": "certs/metrics-old-root.pem", "role": "root",
     "profiles": ["standard"], "lifecycle": "retired", "cleanup_allowed": true}
  ]
}
JSON
pin=$("$catalog_tool" build "$work/manifest.json" --out "$work/catalog")
catalog=$work/catalog/catalog.json
not_after() { date -u -d "$(openssl x509 -in "$certs/$1.pem" -noout -enddate | cut -d= -f2)" +%s; }

# --- the exporter: its own textfile directory, nothing else collected
textfiles=$work/textfile
logs=$work/log
install -d -m 0755 "$textfiles" "$logs" "$work/home"
port=19100
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$textfiles" --web.disable-exporter-metrics \
    >"$work/exporter.log" 2>&1 &
exporter=$!
trap 'kill "$exporter" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    curl -fsS "http://127.0.0.1:$port/metrics" >/dev/null 2>&1 && break
    sleep 0.1
done
scrape() { curl -fsS "http://127.0.0.1:$port/metrics" >"$work/scrape.txt" || die "no scrape: $(cat "$work/exporter.log")"; }
# value SERIES: the value of exactly that series (name and labels as the exporter writes them)
value() { awk -v s="$1" '$1 == s { print $2; found = 1 } END { if (!found) print "absent" }' "$work/scrape.txt"; }
expect() { # expect SERIES VALUE: equal as numbers (the exporter may write 1.7e+09), or both "absent"
    local got
    got=$(value "$1")
    if [ "$got" = absent ] || [ "$2" = absent ]; then
        [ "$got" = "$2" ] || die "$1: expected $2, scraped $got"
    else
        awk -v a="$got" -v b="$2" 'BEGIN { exit !(a + 0 == b + 0) }' || die "$1: expected $2, scraped $got"
    fi
    echo "ok: $1 $2"
}
daily() { # daily: the daily service's command with the scratch catalog
    env VEXA_INSTALLER="$installer" VEXA_PROBE="$probe" VEXA_LOG_DIR="$logs" VEXA_METRICS_DIR="$textfiles" \
        "$source_dir/dist/libexec/daily-verify" --catalog "$catalog" --catalog-sha256 "$pin" >"$work/daily.out" 2>"$work/daily.err"
}
labels_root='id="metrics-root",lifecycle="active",role="root"'
labels_issuing='id="metrics-issuing",lifecycle="active",role="intermediate"'
labels_old='id="metrics-old-root",lifecycle="retired",role="root"'

# --- 1. the check before install: verified, the active certificates absent: drifted
daily || die "daily-verify failed before install: $(cat "$work/daily.err")"
scrape
expect 'vexa_trust_check_success' 1
expect "vexa_trust_catalog_info{id=\"metrics-test\",sha256=\"$pin\",version=\"7\"}" 1
expect "vexa_trust_certificate_present{$labels_root}" 0
expect "vexa_trust_certificate_drifted{$labels_root}" 1
expect "vexa_trust_certificate_drifted{$labels_issuing}" 1
expect "vexa_trust_certificate_drifted{$labels_old}" 0
expect 'node_textfile_scrape_error' 0

# --- 2. install, then the check: present, managed, no drift, the real ends of validity
"$installer" install --catalog "$catalog" --catalog-sha256 "$pin" --scope system >"$work/install.json" ||
    die "install failed: $(cat "$work/install.json")"
daily || die "daily-verify failed after install: $(cat "$work/daily.err")"
receipt=$(find "$logs" -name 'verify-*.json' | sort | tail -n 1)
observed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["observed_at"])' "$receipt")
scrape
expect 'vexa_trust_check_success' 1
check_time=$(value vexa_trust_check_timestamp_seconds)
[ "$(awk -v t="$check_time" 'BEGIN { printf "%d", t }')" = "$(date -u -d "$observed" +%s)" ] || die "check time $check_time is not the receipt's $observed"
echo "ok: vexa_trust_check_timestamp_seconds $check_time is the receipt's observed_at"
expect "vexa_trust_certificate_present{$labels_root}" 1
expect "vexa_trust_certificate_present{$labels_issuing}" 1
expect "vexa_trust_certificate_installer_managed{$labels_root}" 1
expect "vexa_trust_certificate_present{$labels_old}" 0
expect "vexa_trust_certificate_drifted{$labels_root}" 0
expect "vexa_trust_certificate_drifted{$labels_issuing}" 0
for id in metrics-root metrics-issuing metrics-old-root; do
    case $id in metrics-root) l=$labels_root ;; metrics-issuing) l=$labels_issuing ;; *) l=$labels_old ;; esac
    expect "vexa_trust_certificate_not_after_seconds{$l}" "$(not_after "$id")"
done

# --- 3. the probe at the system scope: its findings per consumer and kind are the report's
set +e
env -i HOME="$work/home" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "$probe" --catalog "$catalog" --catalog-sha256 "$pin" --json --metrics-dir "$textfiles" >"$work/report.json" 2>"$work/probe.err"
probe_status=$?
set -e
[ "$probe_status" = 0 ] || [ "$probe_status" = 2 ] || die "the probe could not run: $(cat "$work/probe.err")"
scrape
expect 'vexa_trust_probe_success' 1
python3 - "$work/report.json" <<'PY' >"$work/findings.txt"
import collections, json, sys
report = json.load(open(sys.argv[1]))
counts = collections.Counter((f["consumer"], f["kind"]) for f in report["findings"])
consumers = {s["consumer"] for s in report["stores"]} | {c for c, _ in counts}
for consumer in sorted(consumers):
    for kind in ("stale", "lagging", "not_following"):
        print(f'vexa_trust_probe_findings{{consumer="{consumer}",kind="{kind}"}} {counts[(consumer, kind)]}')
PY
[ -s "$work/findings.txt" ] || die "the probe's report names no consumer store"
while read -r series count; do expect "$series" "$count"; done <"$work/findings.txt"
# The check's series are still served beside the probe's.
expect 'vexa_trust_check_success' 1

# --- 4. promtool lints the whole scrape
promtool check metrics <"$work/scrape.txt" || die "promtool check metrics refused the scrape"
echo "ok: promtool check metrics"

# --- 5. a directory open to others: the check's outcome is unchanged, the file is not rewritten
cp "$textfiles/vexa_certificate_check.prom" "$work/before.prom"
chmod 0777 "$textfiles"
daily || die "daily-verify failed with an unsafe metrics directory: $(cat "$work/daily.err")"
grep -q "METRICS_DIRECTORY_INVALID: $textfiles" "$work/daily.err" || die "the unsafe directory was not reported: $(cat "$work/daily.err")"
cmp -s "$textfiles/vexa_certificate_check.prom" "$work/before.prom" || die "the metrics were rewritten in an unsafe directory"
echo "ok: an unsafe directory is reported and the check still passes"
chmod 0755 "$textfiles"

# --- 6. a check that fails (the catalog's pin is wrong) says so in its metrics
env VEXA_INSTALLER="$installer" VEXA_PROBE="$probe" VEXA_LOG_DIR="$logs" VEXA_METRICS_DIR="$textfiles" \
    "$source_dir/dist/libexec/daily-verify" --catalog "$catalog" --catalog-sha256 "$(printf '0%.0s' $(seq 64))" \
    >"$work/daily.out" 2>"$work/daily.err" && die "daily-verify passed with a wrong pin"
scrape
expect 'vexa_trust_check_success' 0
expect "vexa_trust_certificate_present{$labels_root}" absent
echo "PASSED"
