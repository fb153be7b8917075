#!/usr/bin/env bash
# The fleet test: throwaway Debian 12 hosts, each running its own sshd, reached
# over SSH as an unprivileged operator who becomes root through sudo, and the
# vexa.trust collection rolled out to them in the numbered scenarios below.
#
#   scripts/fleet/fleet-test.sh [INSTALLER]      (default: build/vexa-certificate-installer)
#   scripts/fleet/fleet-test.sh --deb PACKAGE    (the installer's Debian package instead)
#
# Environment:
#   FLEET_HOSTS=N          hosts (default 24, at least 3)
#   FLEET_BATCH=N          batch size of the rollout in batches (default N/4, at least 1)
#   FLEET_FORKS=N          Ansible's forks (default 8)
#   FLEET_CONNECTION=chroot  the quick mode: hosts reached with the chroot connection as
#                          root; no sshd, and the scenarios of the installer's own
#                          elevation are left out
#   FLEET_SSH_PORT=P       first loopback port of the hosts' sshd (default 42201)
#
# The consumer-trust probe comes from beside INSTALLER (vexa-certificate-probe), or
# from the package.
#
# Needs root. Everything that changes a host happens inside a private mount
# namespace (scripts/private-namespace.sh): each host is an overlay over the cached
# base tree with its upper layer on a tmpfs, so the hosts vanish when the test ends
# and this machine's /usr, /etc, /var, trust store and SSH configuration are never
# written. Each host's sshd runs inside its chroot on its own loopback port with
# host keys made for the run; the operator's key, the known-hosts file and the SSH
# client configuration are made for the run in .fleet-run/ssh. Receipts, play logs
# and the timing of every play stay in .fleet-run/ for inspection.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
fleet="$here/scripts/fleet"
run="$here/.fleet-run"
count=${FLEET_HOSTS:-24}
connection=${FLEET_CONNECTION:-ssh}
first_port=${FLEET_SSH_PORT:-42201}
case "$count" in '' | *[!0-9]*) echo "fleet-test: FLEET_HOSTS=$count is not a number" >&2; exit 1 ;; esac
if [ "$count" -lt 3 ] || [ "$count" -gt 200 ]; then echo "fleet-test: FLEET_HOSTS must be 3 to 200" >&2; exit 1; fi
batch=${FLEET_BATCH:-$(( count / 4 > 0 ? count / 4 : 1 ))}
case "$batch" in '' | *[!0-9]* | 0) echo "fleet-test: FLEET_BATCH=$batch is not a positive number" >&2; exit 1 ;; esac
[ $(( (count + batch - 1) / batch )) -ge 3 ] \
  || { echo "fleet-test: FLEET_BATCH=$batch leaves fewer than three batches of $count hosts" >&2; exit 1; }
case "$connection" in ssh | chroot) ;; *) echo "fleet-test: FLEET_CONNECTION is ssh or chroot" >&2; exit 1 ;; esac
hosts=()
for i in $(seq 1 "$count"); do hosts+=("$(printf 'host%02d' "$i")"); done

# This machine's trust store and SSH and sudo configuration: the test must not change them.
fingerprint() {
  local p
  for p in /etc/ssl/certs/ca-certificates.crt /usr/local/share/ca-certificates /etc/ssl/certs \
           /var/lib/vexa-certificate-installer /etc/ssh /root/.ssh /etc/sudoers /etc/sudoers.d; do
    if [ -e "$p" ]; then
      find "$p" -printf '%p %y %m %U %s %T@\n' 2>/dev/null | sort
      find "$p" -type f -exec sha256sum {} + 2>/dev/null | sort
    else
      echo "$p absent"
    fi
  done
}

if [ "${1:-}" != --inner ]; then
  [ "$(id -u)" -eq 0 ] || { echo "fleet-test: needs root (debootstrap, mount namespace, chroot)" >&2; exit 1; }
  if [ "${1:-}" = --deb ]; then
    installer=deb:$(realpath "${2:?fleet-test: --deb needs a package path}")
    [ -f "${installer#deb:}" ] || { echo "fleet-test: ${installer#deb:} missing" >&2; exit 1; }
  else
    installer=$(realpath "${1:-$here/build/vexa-certificate-installer}")
    [ -x "$installer" ] || { echo "fleet-test: $installer missing; run make build" >&2; exit 1; }
    for tool in vexa-certificate-probe vexa-certificate-follow; do
      [ -x "$(dirname "$installer")/$tool" ] \
        || { echo "fleet-test: $(dirname "$installer")/$tool missing; run make build" >&2; exit 1; }
    done
  fi
  start=$(date +%s)
  base=$("$fleet/base-tree.sh")
  if [ "$connection" = ssh ]; then
    for i in $(seq 0 $(( count - 1 ))); do
      # shellcheck disable=SC2188  # a connection attempt, nothing is written
      if (exec 3<>"/dev/tcp/127.0.0.1/$(( first_port + i ))") 2>/dev/null; then
        echo "fleet-test: loopback port $(( first_port + i )) is in use; set FLEET_SSH_PORT" >&2
        exit 1
      fi
    done
  fi
  rm -rf "$run"
  mkdir -p "$run/catalogs" "$run/logs" "$run/receipts" "$run/hosts"
  /usr/bin/python3 "$fleet/make_catalogs.py" "$run/catalogs"

  before=$(fingerprint)
  mounts=(--tmpfs "$run/hosts")
  for h in "${hosts[@]}"; do mounts+=(--overlay "$base:$run/hosts/$h/root"); done
  status=0
  "$here/scripts/private-namespace.sh" "${mounts[@]}" -- "$0" --inner "$installer" || status=$?
  after=$(fingerprint)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") >&2 || true
    echo "FAIL: this machine's trust store, SSH or sudo configuration changed during the fleet test" >&2
    status=1
  fi
  [ ! -f "$run/timing.txt" ] || cat "$run/timing.txt" >&2
  echo "fleet test ($count hosts over $connection): $([ $status -eq 0 ] && echo passed || echo FAILED)" \
       "in $(( $(date +%s) - start )) s (receipts and logs in $run)" >&2
  exit $status
fi

# --- inside the private mount namespace, the hosts' overlays mounted ---
installer=$2
host_root() { echo "$run/hosts/$1/root"; }
for h in "${hosts[@]}"; do
  mount -t proc proc "$(host_root "$h")/proc"
  mount --bind /dev "$(host_root "$h")/dev"
done

# Each host: the operator account (a key made for the run, no password, sudo
# without one and nothing else), host keys made for the run, and its own sshd on
# a loopback port that takes the operator's key and nothing else.
sshd_pids=()
stop_hosts() {
  local socket pid
  for socket in "$run/ssh/cp"/*; do
    if [ -S "$socket" ]; then ssh -F /dev/null -o ControlPath="$socket" -O exit fleet >/dev/null 2>&1 || true; fi
  done
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sshd_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_hosts EXIT

start_sshd() { # start_sshd HOST PORT
  local h=$1 port=$2 r
  r=$(host_root "$h")
  # Debian has a system group called operator; the account goes into users instead.
  chroot "$r" useradd --create-home --shell /bin/bash --gid users operator
  chroot "$r" usermod --password '*' operator   # no password, but not a locked account
  install -d -m 0700 "$r/home/operator/.ssh"
  install -m 0600 "$run/ssh/operator_key.pub" "$r/home/operator/.ssh/authorized_keys"
  chroot "$r" chown -R operator:users /home/operator/.ssh
  echo "operator ALL=(ALL:ALL) NOPASSWD: ALL" > "$r/etc/sudoers.d/operator"
  chmod 0440 "$r/etc/sudoers.d/operator"
  chroot "$r" visudo -cq
  chroot "$r" ssh-keygen -q -t ed25519 -N '' -C "$h" -f /etc/ssh/ssh_host_ed25519_key
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$r/etc/ssh/ssh_host_ed25519_key.pub")" >> "$run/ssh/known_hosts"
  cat > "$r/etc/ssh/sshd_config.d/fleet.conf" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey /etc/ssh/ssh_host_ed25519_key
AllowUsers operator
PermitRootLogin no
PubkeyAuthentication yes
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
EOF
  install -d -m 0755 "$r/run/sshd"
  chroot "$r" /usr/sbin/sshd -t
  chroot "$r" /usr/sbin/sshd -D -e > "$run/logs/sshd-$h.log" 2>&1 &
  sshd_pids+=($!)
}

if [ "$connection" = ssh ]; then
  mkdir -p "$run/ssh/cp"
  ssh-keygen -q -t ed25519 -N '' -C "fleet operator" -f "$run/ssh/operator_key"
  : > "$run/ssh/known_hosts"
  for i in "${!hosts[@]}"; do start_sshd "${hosts[$i]}" $(( first_port + i )); done
  # The client reads this file only (-F): the machine's ssh_config and root's ~/.ssh
  # play no part, host keys are checked strictly against the run's known hosts, and
  # nothing is written back to them.
  cat > "$run/ssh/config" <<EOF
Host *
  User operator
  IdentityFile $run/ssh/operator_key
  IdentitiesOnly yes
  UserKnownHostsFile $run/ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  HostKeyAlgorithms ssh-ed25519
  BatchMode yes
  PasswordAuthentication no
  KbdInteractiveAuthentication no
EOF
  for i in "${!hosts[@]}"; do
    port=$(( first_port + i )) waited=0
    # shellcheck disable=SC2188  # a connection attempt, nothing is written
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      [ $waited -lt 100 ] || { cat "$run/logs/sshd-${hosts[$i]}.log" >&2; echo "FAIL: sshd of ${hosts[$i]} not listening" >&2; exit 1; }
      sleep 0.1; waited=$(( waited + 1 ))
    done
  done
fi

inventory="$run/inventory.ini"
{
  echo "[fleet]"
  for i in "${!hosts[@]}"; do
    if [ "$connection" = ssh ]; then
      echo "${hosts[$i]} ansible_port=$(( first_port + i ))"
    else
      echo "${hosts[$i]} ansible_host=$(host_root "${hosts[$i]}")"
    fi
  done
  echo "[fleet:vars]"
  if [ "$connection" = ssh ]; then
    echo "ansible_connection=ansible.builtin.ssh"
    echo "ansible_host=127.0.0.1"
    echo "ansible_user=operator"
    echo "ansible_ssh_common_args=-F $run/ssh/config"
    echo "ansible_become_method=ansible.builtin.sudo"
  else
    echo "ansible_connection=community.general.chroot"
  fi
  echo "ansible_python_interpreter=/usr/bin/python3"
} > "$inventory"

export ANSIBLE_COLLECTIONS_PATH="$here/ansible" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
       ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP="$run/ansible-tmp" ANSIBLE_HOME="$run/ansible-home" \
       ANSIBLE_PIPELINING=1 ANSIBLE_FORKS="${FLEET_FORKS:-8}" ANSIBLE_SSH_CONTROL_PATH_DIR="$run/ssh/cp" \
       ANSIBLE_HOST_KEY_CHECKING=1 ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks
check() { /usr/bin/python3 "$fleet/check.py" "$@"; }
cat_dir() { echo "$run/catalogs/$1"; }
pin() { cat "$run/catalogs/$1.sha256"; }
if [ "${installer#deb:}" != "$installer" ]; then
  installer_vars="trust_catalog_installer_deb=${installer#deb:} trust_catalog_installer_path=/usr/bin/vexa-certificate-installer"
  installer_vars+=" trust_catalog_probe_path=/usr/bin/vexa-certificate-probe"
  installer_vars+=" trust_catalog_follow_path=/usr/bin/vexa-certificate-follow"
  installed_path=/usr/bin/vexa-certificate-installer
else
  installer_vars="trust_catalog_installer_binary=$installer trust_catalog_installer_path=/usr/local/bin/vexa-certificate-installer"
  installer_vars+=" trust_catalog_probe_binary=$(dirname "$installer")/vexa-certificate-probe"
  installer_vars+=" trust_catalog_probe_path=/usr/local/bin/vexa-certificate-probe"
  installer_vars+=" trust_catalog_follow_binary=$(dirname "$installer")/vexa-certificate-follow"
  installer_vars+=" trust_catalog_follow_path=/usr/local/bin/vexa-certificate-follow"
  installed_path=/usr/local/bin/vexa-certificate-installer
fi
der() { echo "$run/catalogs/v2/$1.der"; }
echo "play seconds hosts per-host-seconds (forks ${ANSIBLE_FORKS}, $connection)" > "$run/timing.txt"

# play SCENARIO PLAYBOOK CATALOG COMMAND [ansible-playbook options...]: runs the role, log in logs/SCENARIO.log
play() {
  local scenario=$1 playbook=$2 version=$3 command=$4; shift 4
  local t0 t1 rc=0 load
  t0=$(date +%s.%N)
  echo "== $scenario: $command with catalog $version $*" >&2
  ansible-playbook -i "$inventory" "$here/ansible/fleet/$playbook" "$@" \
    -e "trust_catalog_source_dir=$(cat_dir "$version") trust_catalog_sha256=$(pin "$version")" \
    -e "trust_catalog_command=$command" \
    -e "trust_catalog_controller_receipts=$run/receipts/$scenario" \
    > "$run/logs/$scenario.log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  load=$(cut -d' ' -f1 /proc/loadavg)
  awk -v s="$scenario" -v a="$t0" -v b="$t1" -v n="$count" -v l="$load" \
    'BEGIN { printf "%s %.1f %d %.2f load %s\n", s, b - a, n, (b - a) / n, l }' >> "$run/timing.txt"
  echo "   ansible-playbook exit status $rc, $(tail -n1 "$run/timing.txt")" >&2
  sed -n '/PLAY RECAP/,$p' "$run/logs/$scenario.log" >&2
  return 0
}
host_file() { echo "$(host_root "$1")$2"; }
bundle_of() { host_file "$1" /etc/ssl/certs/ca-certificates.crt; }
state_of() {  # a host's store, ledger, catalog and kept receipts, which an untouched host keeps as they are
  local r; r=$(host_root "$1")
  ( cd "$r" || exit 1
    find etc/ssl/certs usr/local/share/ca-certificates var/lib/vexa-certificate-installer \
      etc/vexa-certificate-installer var/log/vexa-certificate-installer home/operator/vexa-catalog \
      home/operator/vexa-receipts \
      -printf '%p %s %m %T@\n' 2>/dev/null | sort || true
    sha256sum etc/ssl/certs/ca-certificates.crt var/lib/vexa-certificate-installer/managed.json \
      etc/vexa-certificate-installer/catalog/catalog.json etc/ssl/certs/java/cacerts 2>/dev/null || true
    ls tmp )
}
all=("${hosts[@]}")

# 1. Roll out catalog v1 (become): every host completes, receipts collected, roots in every bundle.
play 1-rollout site.yml v1 install -e "$installer_vars"
check recap "$run/logs/1-rollout.log" --hosts "${all[@]}" --changed some
check receipts "$run/receipts/1-rollout" --hosts "${all[@]}" --status completed \
  --added fleet-root-a fleet-issuing-a fleet-root-old --user root --elevated no
for h in "${all[@]}"; do
  check bundle "$(bundle_of "$h")" --has "$(der fleet-root-a)" "$(der fleet-root-old)" --lacks "$(der fleet-root-b)" >/dev/null
  [ -f "$(host_file "$h" /var/lib/vexa-certificate-installer/chain)/vexa-managed-$(sha256sum < "$(der fleet-issuing-a)" | cut -d' ' -f1).crt" ] \
    || { echo "FAIL: $h lacks the intermediate in the installer's chain directory" >&2; exit 1; }
done

# 2. The same again: nothing changes, every task reports ok.
play 2-again site.yml v1 install -e "$installer_vars"
check recap "$run/logs/2-again.log" --hosts "${all[@]}" --changed none
check receipts "$run/receipts/2-again" --hosts "${all[@]}" --status completed

# 3. Check mode with catalog v2: the new root is reported, nothing changes. On
#    one host a foreign file holds the new root's managed name: its dry run
#    fails with the code the real run would give, and that host changes nothing either.
blocked=${all[-1]}
managed_b="/usr/local/share/ca-certificates/vexa-managed-$(sha256sum < "$(der fleet-root-b)" | cut -d' ' -f1).crt"
in_the_way=$(host_file "$blocked" "$managed_b")
blocked_code="ADD_FAILED: fleet-root-b: open $managed_b: File exists"
echo "placed by hand, not by the installer" > "$in_the_way"
chmod 0644 "$in_the_way"
for h in "${all[@]}"; do state_of "$h" > "$run/logs/3-state-before-$h"; done
play 3-check site.yml v2 install --check --diff -e "$installer_vars"
check recap "$run/logs/3-check.log" --hosts "${all[@]}" --failed "$blocked" --changed some \
  --expect-text "+root fleet-root-b" "$blocked_code"
check receipts "$run/receipts/3-check" --hosts "${all[@]}" --status planned --added fleet-root-b \
  --error "$blocked=$blocked_code"
for h in "${all[@]}"; do
  state_of "$h" | diff -u "$run/logs/3-state-before-$h" - >&2 \
    || { echo "FAIL: check mode changed $h" >&2; exit 1; }
  check bundle "$(bundle_of "$h")" --lacks "$(der fleet-root-b)" >/dev/null
done
rm "$in_the_way"

# 4. Retire with cleanup (catalog v2, become): the retired root leaves every host, its
#    Java keystore included. On one host the keystore also holds the retired root under
#    an alias of its own, which no hook maintains: with the probe on, that host
#    reports the alias as stale for Java, and no other host reports a stale finding.
stale_host=${all[1]}
stale_alias=vexa-fleet-legacy-old
chroot "$(host_root "$stale_host")" keytool -importcert -noprompt -keystore /etc/ssl/certs/java/cacerts \
  -storepass changeit -alias "$stale_alias" < "$(der fleet-root-old)" > "$run/logs/4-seed.log" 2>&1 \
  || { cat "$run/logs/4-seed.log" >&2; echo "FAIL: cannot seed the Java keystore of $stale_host" >&2; exit 1; }
play 4-cleanup site.yml v2 cleanup -e "$installer_vars" -e trust_catalog_probe=true
check recap "$run/logs/4-cleanup.log" --hosts "${all[@]}" --changed some
check receipts "$run/receipts/4-cleanup" --hosts "${all[@]}" --status completed --removed fleet-root-old
check probe "$run/receipts/4-cleanup" "$run/logs/4-cleanup.log" --hosts "${all[@]}" --read java \
  --stale "$stale_host=java:fleet-root-old" --remedy-has "keytool -delete -keystore /etc/ssl/certs/java/cacerts -alias '$stale_alias'"
for h in "${all[@]}"; do
  check bundle "$(bundle_of "$h")" --has "$(der fleet-root-a)" --lacks "$(der fleet-root-old)" >/dev/null
done

# 5. A rollout in batches (catalog v2, serial) with the operation lock held on one
#    host of the second batch: that host fails with the lock code, the rest of its
#    batch completes, and the rollout stops there. The hosts of the later batches
#    are never reached: no play recap line, no receipt, a "not_reached" summary row,
#    and their stores, ledgers, catalogs and kept receipts exactly as before.
locked=${all[$(( batch + batch / 2 ))]}
ran=("${all[@]:0:$(( 2 * batch ))}")
untouched=("${all[@]:$(( 2 * batch ))}")
ran_ok=()
for h in "${ran[@]}"; do [ "$h" = "$locked" ] || ran_ok+=("$h"); done
lock="$(host_file "$locked" /var/lib/vexa-certificate-installer)/operation.lock"
echo "VEXA certificate installer operation in progress" > "$lock"
chmod 0600 "$lock"
for h in "${untouched[@]}"; do state_of "$h" > "$run/logs/5-state-before-$h"; done
play 5-batches rolling.yml v2 install -e "$installer_vars" -e "fleet_batch=$batch"
check recap "$run/logs/5-batches.log" --hosts "${ran[@]}" --failed "$locked" --absent "${untouched[@]}" \
  --expect-text INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL
check receipts "$run/receipts/5-batches" --hosts "${ran[@]}" --status completed --added fleet-root-b \
  --error "$locked=INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL" --not-reached "${untouched[@]}"
for h in "${ran_ok[@]}"; do check bundle "$(bundle_of "$h")" --has "$(der fleet-root-b)" >/dev/null; done
check bundle "$(bundle_of "$locked")" --lacks "$(der fleet-root-b)"
[ -f "$lock" ] || { echo "FAIL: the held lock was removed" >&2; exit 1; }
for h in "${untouched[@]}"; do
  state_of "$h" | diff -u "$run/logs/5-state-before-$h" - >&2 \
    || { echo "FAIL: the stopped rollout changed $h, which it never reached" >&2; exit 1; }
  check bundle "$(bundle_of "$h")" --lacks "$(der fleet-root-b)" >/dev/null
done
echo "batches: ${#ran[@]} hosts in two batches of $batch ran, $locked failed, ${#untouched[@]} untouched" >&2
rm "$lock"

if [ "$connection" = ssh ]; then
  # 6. and 7. The installer's own elevation: no become, the operator's installer runs
  #    sudo on the host. Catalog v3 adds fleet-root-c everywhere (and fleet-root-b where
  #    the stopped rollout left it out); v4 retires it again. The catalog and the
  #    receipts live in the operator's home.
  elevate_vars=(-e fleet_become=false -e trust_catalog_elevate=true
                -e "trust_catalog_installer_path=$installed_path"
                -e trust_catalog_dest=/home/operator/vexa-catalog
                -e trust_catalog_receipt_dir=/home/operator/vexa-receipts)
  play 6-elevate-install site.yml v3 install "${elevate_vars[@]}"
  check recap "$run/logs/6-elevate-install.log" --hosts "${all[@]}" --changed some
  check receipts "$run/receipts/6-elevate-install" --hosts "${ran_ok[@]}" --status completed --added fleet-root-c \
    --user operator --elevated yes --checked-apart "$locked" "${untouched[@]}"
  check receipts "$run/receipts/6-elevate-install" --hosts "$locked" "${untouched[@]}" --status completed \
    --added fleet-root-b fleet-root-c --user operator --elevated yes --checked-apart "${ran_ok[@]}"
  for h in "${all[@]}"; do
    check bundle "$(bundle_of "$h")" --has "$(der fleet-root-b)" "$run/catalogs/v3/fleet-root-c.der" >/dev/null
    [ -n "$(ls -A "$(host_file "$h" /home/operator/vexa-receipts)")" ] \
      || { echo "FAIL: $h kept no receipt in the operator's receipt directory" >&2; exit 1; }
  done
  play 7-elevate-cleanup site.yml v4 cleanup "${elevate_vars[@]}"
  check recap "$run/logs/7-elevate-cleanup.log" --hosts "${all[@]}" --changed some
  check receipts "$run/receipts/7-elevate-cleanup" --hosts "${all[@]}" --status completed --removed fleet-root-c \
    --user operator --elevated yes
  for h in "${all[@]}"; do
    check bundle "$(bundle_of "$h")" --has "$(der fleet-root-b)" --lacks "$run/catalogs/v3/fleet-root-c.der" >/dev/null
  done
fi

# 8. Firefox made to follow on one host (catalog v4, become): that host's inventory
#    names firefox in trust_catalog_follow with the whole system store allowed; its
#    policy file loads the p11-kit trust module, and its summary row says it follows.
#    Every other host keeps no Firefox policy and no follow.
follower=${all[2]}
mkdir -p "$run/host_vars"
printf 'trust_catalog_follow: [firefox]\ntrust_catalog_follow_whole_system_store: true\n' \
  > "$run/host_vars/$follower.yml"
play 8-follow site.yml v4 install -e "$installer_vars"
check recap "$run/logs/8-follow.log" --hosts "${all[@]}" --changed any --expect-text "following=firefox"
check follow "$run/receipts/8-follow" --hosts "${all[@]}" --host-roots "$run/hosts" --following "$follower"
rm -r "$run/host_vars"
echo "all fleet scenarios passed on $count hosts ($connection)" >&2
