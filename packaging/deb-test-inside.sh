#!/usr/bin/env bash
# The part of deb-test.sh that runs inside the private mount namespace.
# Environment: DEB (the package), WORK (catalogs a, b, c, and out/).
set -euo pipefail

package=vexa-certificate-installer
state=/var/lib/vexa-certificate-installer
anchors=/usr/local/share/ca-certificates
failures=0

fail() { echo "deb-test: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "deb-test: ok: $*" >&2; }
check() { # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# --- the namespace -----------------------------------------------------------
# deb-test.sh made the mounts; they vanish with this process. Refuse to go on
# if one is missing.
for dir in /usr /etc /var /tmp /run; do
    mountpoint -q "$dir" || { echo "deb-test: $dir is not a private mount; stopping" >&2; exit 1; }
done
mkdir -p /run/lock

# No man-db rebuild on every dpkg run: it is slow and not what is tested here.
echo 'man-db man-db/auto-update boolean false' | debconf-set-selections

digest() { sha256sum "$1" | cut -d' ' -f1; }
field() { # field RECEIPT KEY: a top-level member of a receipt
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")' "$1" "$2"
}
run_installer() { # run_installer NAME ARGS...: runs it through /usr/bin, receipt in out/NAME.json
    local name=$1; shift
    set +e
    (cd / && /usr/bin/vexa-certificate-installer "$@" >"$WORK/out/$name.json" 2>"$WORK/out/$name.err")
    echo $? >"$WORK/out/$name.rc"
    set -e
}
rc() { cat "$WORK/out/$1.rc"; }

managed_anchors() { find "$anchors" -maxdepth 1 -name 'vexa-managed-*'; }
own_anchors() { find "$anchors" -maxdepth 1 ! -name 'vexa-managed-*' -type f -exec sha256sum {} + | sort; }
own_anchors_before=$(own_anchors)

root_sha=$(digest "$WORK/a/example-root-2025.der")
issuing_sha=$(digest "$WORK/a/example-issuing-2025.der")
root_file=$anchors/vexa-managed-$root_sha.crt
issuing_file=$state/chain/vexa-managed-$issuing_sha.crt

# --- installing the package --------------------------------------------------
dpkg -i "$DEB" >"$WORK/out/dpkg-install.log" 2>&1 || { cat "$WORK/out/dpkg-install.log" >&2; exit 1; }
pass "dpkg -i"

check "/usr/bin link resolves to the program beside its catalog directory" \
    test "$(readlink -f /usr/bin/$package)" = "/usr/lib/$package/$package"
check "installing ran nothing: no state directory, no managed certificate" \
    test ! -e "$state" -a -z "$(managed_anchors)"
check "the timer is shipped but not enabled" \
    test -f /lib/systemd/system/$package-verify.timer -a \
    ! -e /etc/systemd/system/timers.target.wants/$package-verify.timer

# The man page renders without a warning.
page=/usr/share/man/man8/$package.8.gz
man --warnings -E UTF-8 -l "$page" >/dev/null 2>"$WORK/out/man.err" || true
check "man page installed and renders without warnings" test -f "$page" -a ! -s "$WORK/out/man.err"
[ -s "$WORK/out/man.err" ] && cat "$WORK/out/man.err" >&2

# The units pass systemd's own check (the man page they name is installed now).
check "systemd-analyze verify on the units" \
    systemd-analyze verify /lib/systemd/system/$package-verify.service /lib/systemd/system/$package-verify.timer

# The completion offers the commands, the options, the values and file names.
completion() { # completion WORD...: what the completion offers for the last word
    bash -c '
        source /usr/share/bash-completion/bash_completion
        source /usr/share/bash-completion/completions/vexa-certificate-installer
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
        _vexa_certificate_installer
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$@"
}
expect_completion() { # expect_completion EXPECTED WORD...
    local expected=$1; shift
    local got
    got=$(cd "$WORK/a" && completion "$@")
    check "completion of '$*' offers '$expected'" test "$got" = "$expected"
    [ "$got" = "$expected" ] || echo "  got: '$got'" >&2
}
expect_completion "cleanup install plan status verify " $package ""
expect_completion "install " $package in
expect_completion "--catalog --catalog-public-key --catalog-sha256 --catalog-signature --dry-run --elevated-child --help --no-elevate --profile --receipt --scope --transport-receipt " $package install --
expect_completion "auto system user " $package plan --scope ""
expect_completion "pqc standard " $package plan --profile ""
expect_completion "catalog.json " $package verify --catalog ""
expect_completion "example-root-2025.der " $package verify --receipt example-root

# The consumer-trust probe ships beside the installer, with its page and completion.
probe=vexa-certificate-probe
check "the probe is installed in /usr/bin and answers --version" /usr/bin/$probe --version
probe_page=/usr/share/man/man1/$probe.1.gz
man --warnings -E UTF-8 -l "$probe_page" >/dev/null 2>"$WORK/out/probe-man.err" || true
check "the probe's man page installed and renders without warnings" test -f "$probe_page" -a ! -s "$WORK/out/probe-man.err"
[ -s "$WORK/out/probe-man.err" ] && cat "$WORK/out/probe-man.err" >&2
probe_options=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/vexa-certificate-probe
    COMP_WORDS=(vexa-certificate-probe --); COMP_CWORD=1
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _vexa_certificate_probe
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "')
check "the probe's completion offers its options" test "$probe_options" = \
    "--all-users --catalog --catalog-public-key --catalog-sha256 --catalog-signature --check-receipt --help --home --json --keystore-password-file --metrics-dir --profile --version "

# The follow writer ships beside them, with its page and completion.
follower=vexa-certificate-follow
check "the follow writer is installed in /usr/bin and answers --version" /usr/bin/$follower --version
follow_page=/usr/share/man/man8/$follower.8.gz
man --warnings -E UTF-8 -l "$follow_page" >/dev/null 2>"$WORK/out/follow-man.err" || true
check "the follow writer's man page installed and renders without warnings" test -f "$follow_page" -a ! -s "$WORK/out/follow-man.err"
[ -s "$WORK/out/follow-man.err" ] && cat "$WORK/out/follow-man.err" >&2
follow_words=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/vexa-certificate-follow
    COMP_WORDS=(vexa-certificate-follow follow ""); COMP_CWORD=2
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _vexa_certificate_follow
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "')
check "the follow writer's completion offers the consumers" test "$follow_words" = "chromium firefox node "
# From the package, a dry run that names a missing catalog is refused (status 1).
follow_rc=0
/usr/bin/$follower follow chromium --user root --dry-run --catalog /nonexistent.json --catalog-sha256 00 \
    >"$WORK/out/follow.json" 2>"$WORK/out/follow.err" || follow_rc=$?
check "the follow writer refuses a missing catalog" test "$follow_rc" = 1

# --- running the installer from the package ----------------------------------
if [ -f /usr/lib/$package/catalog.json ]; then
    # A release package: the default catalog beside the real binary, with the
    # compiled-in pin, is what the daily service verifies.
    run_installer default verify --scope system
    check "verify of the default catalog through /usr/bin" test "$(rc default)" = 0 -a "$(field "$WORK/out/default.json" status)" = verified
    command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/$package-verify.service | sed 's/%%/%/g')
    # What systemd prepares for it: LogsDirectory= and UMask=.
    install -d -m 0750 /var/log/$package
    (cd / && umask 0077 && eval "$command") >"$WORK/out/service.json" 2>"$WORK/out/service.err" || true
    receipt=$(find /var/log/$package -maxdepth 1 -name 'verify-*.json' -print -quit 2>/dev/null || true)
    check "the service's command writes a verified receipt under /var/log/$package" \
        test -n "$receipt" -a "$(field "$receipt" status)" = verified
    # The service may write nowhere but its log directory (ProtectSystem=strict).
    check "verify wrote no state directory" test ! -e "$state"
else
    # The plain package carries no catalog: the default is looked up beside
    # the real binary (the kernel resolves the /usr/bin link) and is missing.
    run_installer default verify --scope system
    check "plain package: default catalog looked up in /usr/lib/$package" \
        grep -q "/usr/lib/$package/catalog.json" "$WORK/out/default.json"
    check "plain package: verify without a catalog fails" test "$(rc default)" = 1
fi

pin_a=$(digest "$WORK/a/catalog.json")
pin_b=$(digest "$WORK/b/catalog.json")
pin_c=$(digest "$WORK/c/catalog.json")
release=$([ -f /usr/lib/$package/catalog.json ] && echo yes || echo no)
if [ "$release" = yes ]; then
    # A release build accepts only its own catalog; the rest needs a plain package.
    run_installer other verify --scope system --catalog "$WORK/a/catalog.json" --catalog-sha256 "$pin_a"
    check "release package refuses another catalog's pin" \
        grep -q RELEASE_CATALOG_PIN_OVERRIDE_REFUSED "$WORK/out/other.json"

    # Its default catalog installs without naming a catalog or a pin.
    run_installer install install --scope system
    check "install of the default catalog completes" test "$(rc install)" = 0 -a "$(field "$WORK/out/install.json" status)" = completed
    check "install of the default catalog wrote the root" test -f "$root_file"
    dpkg -P $package >"$WORK/out/dpkg-purge.log" 2>&1 || { cat "$WORK/out/dpkg-purge.log" >&2; exit 1; }
    check "purge: the program is gone, the managed root and the ledger stay" \
        test ! -e /usr/lib/$package/$package -a -f "$root_file" -a -f "$state/managed.json"
else
    run_installer verify verify --scope system --catalog "$WORK/a/catalog.json" --catalog-sha256 "$pin_a"
    check "verify through /usr/bin" test "$(rc verify)" = 0 -a "$(field "$WORK/out/verify.json" status)" = verified

    # The daily check's script with another catalog, and its metrics in the
    # node exporter's textfile directory (made here as the exporter's package
    # makes it, root's and 0755, when that package is not installed).
    install -d -m 0755 /var/log/$package /var/lib/prometheus/node-exporter
    set +e
    (cd / && umask 0077 && /usr/lib/$package/daily-verify --catalog "$WORK/a/catalog.json" --catalog-sha256 "$pin_a") \
        >"$WORK/out/daily.json" 2>"$WORK/out/daily.err"
    echo $? >"$WORK/out/daily.rc"
    set -e
    metrics=/var/lib/prometheus/node-exporter/vexa_certificate_check.prom
    check "the daily check passes with another catalog" test "$(rc daily)" = 0
    check "the daily check wrote its metrics, readable by the exporter" \
        grep -qx 'vexa_trust_check_success 1' "$metrics"
    check "the metrics file is mode 0644" test "$(stat -c %a "$metrics")" = 644

    run_installer install install --scope system --catalog "$WORK/a/catalog.json" --catalog-sha256 "$pin_a"
    check "install at system scope completes" test "$(rc install)" = 0 -a "$(field "$WORK/out/install.json" status)" = completed
    check "install wrote the root into the anchor directory" test -f "$root_file"
    check "install wrote the intermediate into the state directory" test -f "$issuing_file"

    run_installer cleanup cleanup --scope system --catalog "$WORK/b/catalog.json" --catalog-sha256 "$pin_b"
    check "cleanup of the retired intermediate completes" test "$(rc cleanup)" = 0 -a "$(field "$WORK/out/cleanup.json" status)" = completed
    check "cleanup removed the intermediate, kept the root" test ! -e "$issuing_file" -a -f "$root_file"

    # --- removing and purging: the administrator's certificates stay ---------
    dpkg -r $package >"$WORK/out/dpkg-remove.log" 2>&1 || { cat "$WORK/out/dpkg-remove.log" >&2; exit 1; }
    check "remove: the program and its link are gone" test ! -e /usr/bin/$package -a ! -e /usr/lib/$package/$package
    check "remove: the managed root stays in the trust store" test -f "$root_file"
    check "remove: the state directory stays" test -f "$state/managed.json"

    # A receipt as the daily service leaves it: a purge takes the receipts away.
    mkdir -p /var/log/$package
    cp "$WORK/out/verify.json" /var/log/$package/verify-19700101T000000.000000000Z.json
    dpkg -P $package >"$WORK/out/dpkg-purge.log" 2>&1 || { cat "$WORK/out/dpkg-purge.log" >&2; exit 1; }
    check "purge: the state directory stays while the ledger lists an added certificate" test -f "$state/managed.json"
    check "purge: says that it keeps the state directory" grep -q "$state is kept" "$WORK/out/dpkg-purge.log"
    grep '^vexa-certificate-installer:\|^  ' "$WORK/out/dpkg-purge.log" | sed 's/^/  purge said: /' >&2 || true
    check "purge: the managed root stays in the trust store" test -f "$root_file"
    check "purge: the verification receipts are gone" test ! -e /var/log/$package

    # --- once everything is retired, a purge leaves nothing behind -----------
    dpkg -i "$DEB" >>"$WORK/out/dpkg-install.log" 2>&1 || { cat "$WORK/out/dpkg-install.log" >&2; exit 1; }
    run_installer cleanup-all cleanup --scope system --catalog "$WORK/c/catalog.json" --catalog-sha256 "$pin_c"
    check "cleanup of the retired root completes" test "$(rc cleanup-all)" = 0 -a "$(field "$WORK/out/cleanup-all.json" status)" = completed
    check "cleanup removed the root" test ! -e "$root_file"
    dpkg -P $package >"$WORK/out/dpkg-purge2.log" 2>&1 || { cat "$WORK/out/dpkg-purge2.log" >&2; exit 1; }
    check "purge with nothing left to undo removes the state directory" test ! -e "$state"
    check "no managed certificate is left in the trust store" test -z "$(managed_anchors)"
fi

check "the administrator's own anchors are untouched" test "$(own_anchors)" = "$own_anchors_before"

if [ "$failures" != 0 ]; then
    echo "deb-test: $failures check(s) failed; receipts in $WORK/out" >&2
    exit 1
fi
