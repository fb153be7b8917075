# shellcheck shell=bash
# Shared pieces of the performance scripts; sourced, not run.
#
#   perf_make_catalog DIR ROOTS INTERMEDIATES_PER_ROOT
#       writes DIR/catalog.json and its DER files: ROOTS self-signed P-256
#       roots, each with that many intermediates under it, all active in the
#       "standard" profile; prints the catalog's SHA-256.
#   perf_namespace COMMAND...
#       runs COMMAND (a shell text) as root in a private mount namespace with
#       throwaway overlays over /usr/local/share/ca-certificates,
#       /etc/ssl/certs and /var/lib, and an empty /etc/ca-certificates/update.d,
#       so that nothing reaches the machine's real trust store
#       (scripts/private-namespace.sh).

perf_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

perf_require_root() {
  [ "$(id -u)" -eq 0 ] || perf_die "needs root for a private mount namespace (run under sudo)"
  command -v unshare >/dev/null || perf_die "unshare (util-linux) is missing: run scripts/setup.sh"
}

perf_binary() {
  local bin=${1:-}
  [ -n "$bin" ] || perf_die "usage: $(basename "$0") BINARY"
  [ -x "$bin" ] || perf_die "$bin: not an executable"
  (cd "$(dirname "$bin")" && echo "$(pwd)/$(basename "$bin")")
}

perf_make_catalog() {
  local dir=$1 roots=$2 per_root=$3
  mkdir -p "$dir"
  cat >"$dir/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
EOF
  local entries=() r i id issuer
  for ((r = 1; r <= roots; r++)); do
    id=$(printf 'perf-root-%02d' "$r")
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$id.key" \
      -subj "/O=Perf/CN=Perf Root $r" -days 30 -config "$dir/ca.cnf" -extensions ca \
      -outform DER -out "$dir/$id.der" 2>/dev/null || perf_die "openssl could not make $id"
    entries+=("$id root $id")
    issuer=$id
    for ((i = 1; i <= per_root; i++)); do
      id=$(printf 'perf-issuing-%02d-%02d' "$r" "$i")
      {
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$id.key" \
          -subj "/O=Perf/CN=Perf Issuing $r.$i" -config "$dir/ca.cnf" -out "$dir/$id.csr" 2>/dev/null &&
          openssl x509 -req -in "$dir/$id.csr" -CA "$dir/$issuer.der" -CAform DER -CAkey "$dir/$issuer.key" \
            -days 30 -extfile "$dir/ca.cnf" -extensions ca -outform DER -out "$dir/$id.der" 2>/dev/null
      } || perf_die "openssl could not make $id"
      entries+=("$id intermediate $issuer")
    done
  done
  rm -f "$dir"/*.key "$dir"/*.csr "$dir/ca.cnf"

  local issued expires first=1 role
  issued=$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ)
  expires=$(date -u -d '+20 days' +%Y-%m-%dT%H:%M:%SZ)
  {
    printf '{\n  "schema": "VEXA.CertificateCatalog.v1",\n  "catalog_id": "perf",\n  "version": 1,\n'
    printf '  "issued_at": "%s",\n  "expires_at": "%s",\n  "certificates": [' "$issued" "$expires"
    for entry in "${entries[@]}"; do
      read -r id role issuer <<<"$entry"
      [ $first -eq 1 ] || printf ','
      first=0
      printf '\n    {"id": "%s", "file": "%s.der", "sha256": "%s", "role": "%s", "issuer_id": "%s",' \
        "$id" "$id" "$(sha256sum "$dir/$id.der" | cut -d' ' -f1)" "$role" "$issuer"
      printf ' "profiles": ["standard"], "lifecycle": "active"}'
    done
    printf '\n  ]\n}\n'
  } >"$dir/catalog.json"
  sha256sum "$dir/catalog.json" | cut -d' ' -f1
}

perf_namespace() {
  local mounts=(--overlay /usr/local/share/ca-certificates --overlay /etc/ssl/certs --overlay /var/lib)
  [ ! -d /etc/ca-certificates/update.d ] || mounts+=(--tmpfs /etc/ca-certificates/update.d)
  "$(dirname "${BASH_SOURCE[0]}")/private-namespace.sh" "${mounts[@]}" -- bash -euo pipefail -c "$1"
}
