#!/usr/bin/env bash
# The fleet test: three throwaway Debian 12 hosts, reached with the chroot
# connection, and the vexa.trust collection rolled out to them in five scenarios.
#
#   scripts/fleet/fleet-test.sh [INSTALLER]      (default: build/vexa-certificate-installer)
#   scripts/fleet/fleet-test.sh --deb PACKAGE    (the installer's Debian package instead)
#
# The consumer-trust probe comes from beside INSTALLER (vexa-certificate-probe), or
# from the package.
#
# Needs root. Everything that changes a host happens inside a private mount
# namespace: each host is an overlay over the cached base tree with its upper layer
# on a tmpfs, so the hosts vanish when the test ends and this machine's /usr, /etc,
# /var and trust store are never written. Receipts and play logs stay in
# .fleet-run/ for inspection.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
fleet="$here/scripts/fleet"
run="$here/.fleet-run"
hosts=(host1 host2 host3)
locked=host1   # the host whose operation lock is held in the last scenario

if [ "${1:-}" != --inner ]; then
  [ "$(id -u)" -eq 0 ] || { echo "fleet-test: needs root (debootstrap, mount namespace, chroot)" >&2; exit 1; }
  if [ "${1:-}" = --deb ]; then
    installer=deb:$(realpath "${2:?fleet-test: --deb needs a package path}")
    [ -f "${installer#deb:}" ] || { echo "fleet-test: ${installer#deb:} missing" >&2; exit 1; }
  else
    installer=$(realpath "${1:-$here/build/vexa-certificate-installer}")
    [ -x "$installer" ] || { echo "fleet-test: $installer missing; run make build" >&2; exit 1; }
    probe="$(dirname "$installer")/vexa-certificate-probe"
    [ -x "$probe" ] || { echo "fleet-test: $probe missing; run make build" >&2; exit 1; }
  fi
  start=$(date +%s)
  base=$("$fleet/base-tree.sh")
  rm -rf "$run"
  mkdir -p "$run/catalogs" "$run/logs" "$run/receipts" "$run/hosts"
  /usr/bin/python3 "$fleet/make_catalogs.py" "$run/catalogs"

  # This machine's trust store, before and after: the test must not change it.
  fingerprint() {
    sha256sum /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
    # shellcheck disable=SC2012  # the listing itself (modes, sizes, times) is the fingerprint
    ls -la --time-style=+%s /usr/local/share/ca-certificates /etc/ssl/certs 2>/dev/null | sha256sum
    ls -la /var/lib/vexa-certificate-installer 2>/dev/null || true
  }
  before=$(fingerprint)
  status=0
  unshare --mount --propagation private "$0" --inner "$installer" "$base" || status=$?
  after=$(fingerprint)
  if [ "$before" != "$after" ]; then
    echo "FAIL: this machine's trust store changed during the fleet test" >&2
    status=1
  fi
  echo "fleet test: $([ $status -eq 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s" \
       "(receipts and logs in $run)" >&2
  exit $status
fi

# --- inside the private mount namespace ---
installer=$2
base=$3
mount -t tmpfs -o mode=0755 fleet-hosts "$run/hosts"
for h in "${hosts[@]}"; do
  d="$run/hosts/$h"
  mkdir -p "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$d/upper,workdir=$d/work" "$d/root"
  mount -t proc proc "$d/root/proc"
  mount --bind /dev "$d/root/dev"
done

inventory="$run/inventory.ini"
{
  echo "[fleet]"
  for h in "${hosts[@]}"; do echo "$h ansible_host=$run/hosts/$h/root"; done
  echo "[fleet:vars]"
  echo "ansible_connection=community.general.chroot"
  echo "ansible_python_interpreter=/usr/bin/python3"
} > "$inventory"

export ANSIBLE_COLLECTIONS_PATH="$here/ansible" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
       ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP="$run/ansible-tmp" ANSIBLE_HOME="$run/ansible-home"
check() { /usr/bin/python3 "$fleet/check.py" "$@"; }
cat_dir() { echo "$run/catalogs/$1"; }
pin() { cat "$run/catalogs/$1.sha256"; }
if [ "${installer#deb:}" != "$installer" ]; then
  installer_vars="trust_catalog_installer_deb=${installer#deb:} trust_catalog_installer_path=/usr/bin/vexa-certificate-installer"
  installer_vars+=" trust_catalog_probe_path=/usr/bin/vexa-certificate-probe"
else
  installer_vars="trust_catalog_installer_binary=$installer trust_catalog_installer_path=/usr/local/bin/vexa-certificate-installer"
  installer_vars+=" trust_catalog_probe_binary=$(dirname "$installer")/vexa-certificate-probe"
  installer_vars+=" trust_catalog_probe_path=/usr/local/bin/vexa-certificate-probe"
fi
der() { echo "$run/catalogs/v2/$1.der"; }

# play SCENARIO CATALOG COMMAND [ansible-playbook options...]: runs the role, log in logs/SCENARIO.log
play() {
  local scenario=$1 version=$2 command=$3; shift 3
  local t0 rc=0
  t0=$(date +%s)
  echo "== $scenario: $command with catalog $version $*" >&2
  ansible-playbook -i "$inventory" "$here/ansible/fleet/site.yml" "$@" \
    -e "trust_catalog_source_dir=$(cat_dir "$version") trust_catalog_sha256=$(pin "$version")" \
    -e "trust_catalog_command=$command $installer_vars" \
    -e "trust_catalog_controller_receipts=$run/receipts/$scenario" \
    > "$run/logs/$scenario.log" 2>&1 || rc=$?
  echo "   ansible-playbook exit status $rc, $(( $(date +%s) - t0 )) s" >&2
  sed -n '/PLAY RECAP/,$p' "$run/logs/$scenario.log" >&2
  return 0
}
host_file() { echo "$run/hosts/$1/root$2"; }
bundle_of() { host_file "$1" /etc/ssl/certs/ca-certificates.crt; }
state_of() {  # what a dry run must leave alone on a host
  local r; r=$(host_file "$1" /)
  ( cd "$r" && find etc/ssl/certs usr/local/share/ca-certificates var/lib/vexa-certificate-installer \
      etc/vexa-certificate-installer -printf '%p %s %m\n' 2>/dev/null | sort
    sha256sum etc/ssl/certs/ca-certificates.crt var/lib/vexa-certificate-installer/managed.json \
      etc/vexa-certificate-installer/catalog/catalog.json 2>/dev/null
    ls tmp )
}

# 1. Roll out catalog v1: every host completes, receipts collected, roots in every bundle.
play 1-rollout v1 install
check recap "$run/logs/1-rollout.log" --hosts "${hosts[@]}" --changed some
check receipts "$run/receipts/1-rollout" --hosts "${hosts[@]}" --status completed \
  --added fleet-root-a fleet-issuing-a fleet-root-old
for h in "${hosts[@]}"; do
  check bundle "$(bundle_of "$h")" --has "$(der fleet-root-a)" "$(der fleet-root-old)" --lacks "$(der fleet-root-b)"
  [ -f "$(host_file "$h" /var/lib/vexa-certificate-installer/chain)/vexa-managed-$(sha256sum < "$(der fleet-issuing-a)" | cut -d' ' -f1).crt" ] \
    || { echo "FAIL: $h lacks the intermediate in the installer's chain directory" >&2; exit 1; }
done

# 2. The same again: nothing changes, every task reports ok.
play 2-again v1 install
check recap "$run/logs/2-again.log" --hosts "${hosts[@]}" --changed none
check receipts "$run/receipts/2-again" --hosts "${hosts[@]}" --status completed

# 3. Check mode with catalog v2: the new root is reported, nothing changes. On
#    one host a foreign file holds the new root's managed name: its dry run
#    fails with the code the real run would give, and that host changes nothing either.
blocked=host3
managed_b="/usr/local/share/ca-certificates/vexa-managed-$(sha256sum < "$(der fleet-root-b)" | cut -d' ' -f1).crt"
in_the_way=$(host_file "$blocked" "$managed_b")
blocked_code="ADD_FAILED: fleet-root-b: open $managed_b: File exists"
echo "placed by hand, not by the installer" > "$in_the_way"
chmod 0644 "$in_the_way"
for h in "${hosts[@]}"; do state_of "$h" > "$run/logs/3-state-before-$h"; done
play 3-check v2 install --check --diff
check recap "$run/logs/3-check.log" --hosts "${hosts[@]}" --failed "$blocked" --changed some \
  --expect-text "+root fleet-root-b" "$blocked_code"
check receipts "$run/receipts/3-check" --hosts "${hosts[@]}" --status planned --added fleet-root-b \
  --error "$blocked=$blocked_code"
for h in "${hosts[@]}"; do
  state_of "$h" | diff -u "$run/logs/3-state-before-$h" - >&2 \
    || { echo "FAIL: check mode changed $h" >&2; exit 1; }
  check bundle "$(bundle_of "$h")" --lacks "$(der fleet-root-b)"
done
rm "$in_the_way"

# 4. Retire with cleanup (catalog v2): the retired root leaves every host, its Java
#    keystore included. On one host the keystore also holds the retired root under
#    an alias of its own, which no hook maintains: with the probe on, that host
#    reports the alias as stale for Java, and no other host reports a stale finding.
stale_host=host2
stale_alias=vexa-fleet-legacy-old
chroot "$(host_file "$stale_host" /)" keytool -importcert -noprompt -keystore /etc/ssl/certs/java/cacerts \
  -storepass changeit -alias "$stale_alias" < "$(der fleet-root-old)" > "$run/logs/4-seed.log" 2>&1 \
  || { cat "$run/logs/4-seed.log" >&2; echo "FAIL: cannot seed the Java keystore of $stale_host" >&2; exit 1; }
play 4-cleanup v2 cleanup -e trust_catalog_probe=true
check recap "$run/logs/4-cleanup.log" --hosts "${hosts[@]}" --changed some
check receipts "$run/receipts/4-cleanup" --hosts "${hosts[@]}" --status completed --removed fleet-root-old
check probe "$run/receipts/4-cleanup" "$run/logs/4-cleanup.log" --hosts "${hosts[@]}" --read java \
  --stale "$stale_host=java:fleet-root-old" --remedy-has "keytool -delete -keystore /etc/ssl/certs/java/cacerts -alias '$stale_alias'"
for h in "${hosts[@]}"; do
  check bundle "$(bundle_of "$h")" --has "$(der fleet-root-a)" --lacks "$(der fleet-root-old)"
done

# 5. A held lock on one host: it fails with the lock code and its receipt is
#    collected; the others install catalog v2.
lock="$(host_file "$locked" /var/lib/vexa-certificate-installer)/operation.lock"
echo "VEXA certificate installer operation in progress" > "$lock"
chmod 0600 "$lock"
play 5-lock v2 install
others=()
for h in "${hosts[@]}"; do [ "$h" = "$locked" ] || others+=("$h"); done
check recap "$run/logs/5-lock.log" --hosts "${hosts[@]}" --failed "$locked" \
  --expect-text INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL
check receipts "$run/receipts/5-lock" --hosts "${hosts[@]}" --status completed --added fleet-root-b \
  --error "$locked=INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL"
for h in "${others[@]}"; do check bundle "$(bundle_of "$h")" --has "$(der fleet-root-b)"; done
check bundle "$(bundle_of "$locked")" --lacks "$(der fleet-root-b)"
[ -f "$lock" ] || { echo "FAIL: the held lock was removed" >&2; exit 1; }
echo "all five fleet scenarios passed" >&2
