#!/usr/bin/env bash
# scripts/private-namespace.sh on scratch directories: what the command writes
# stays in the namespace, each mount looks like the directory it stands for,
# the exit status is the command's, bad options run nothing, and nothing is
# left behind. Needs root (skipped with status 77 otherwise).
# shellcheck disable=SC2016  # the commands run in the namespace expand their own arguments
set -euo pipefail

script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/private-namespace.sh
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a mount namespace"; exit 77; }

t=$(mktemp -d /tmp/private-namespace-test.XXXXXX)
trap 'rm -rf "$t"' EXIT
# The script's own scratch directory goes here, so that leftovers can be seen.
export TMPDIR=$t/tmp
mkdir -p "$TMPDIR" "$t/d/sub" "$t/lower" "$t/empty"
echo original >"$t/d/file"
echo lower >"$t/lower/file"
chmod 0750 "$t/d"
chown 1234:5678 "$t/d"
chmod 1777 "$t/empty"
touch "$t/empty/kept"

failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
ns() { "$script" "$@"; }

# --- an overlay in place -------------------------------------------------------
check "overlay in place: writable, with the directory's mode and owner" \
    ns --overlay "$t/d" -- bash -c '
        d=$1
        [ "$(stat -c %a:%u:%g "$d")" = 750:1234:5678 ] &&
        [ "$(cat "$d/file")" = original ] &&
        echo changed >"$d/file" && echo new >"$d/new" && rm "$d/sub" -r &&
        [ "$(cat "$d/file")" = changed ] && [ -f "$d/new" ] && [ ! -e "$d/sub" ]' _ "$t/d"
check "overlay in place: the real directory is unchanged" \
    test "$(cat "$t/d/file")" = original -a ! -e "$t/d/new" -a -d "$t/d/sub"

# --- an overlay of one directory at another ------------------------------------
check "LOWER:TARGET: TARGET made, LOWER's files there and writable" \
    ns --overlay "$t/lower:$t/made/here" -- bash -c '
        [ "$(cat "$1/file")" = lower ] && echo upper >"$1/file" && [ "$(cat "$1/file")" = upper ]' _ "$t/made/here"
check "LOWER:TARGET: LOWER is unchanged" test "$(cat "$t/lower/file")" = lower

# --- a tmpfs -------------------------------------------------------------------
check "tmpfs: empty, writable, with the directory's mode" \
    ns --tmpfs "$t/empty" -- bash -c '
        [ -z "$(ls -A "$1")" ] && [ "$(stat -c %a "$1")" = 1777 ] && touch "$1/written"' _ "$t/empty"
check "tmpfs: the real directory is unchanged" test -f "$t/empty/kept" -a ! -e "$t/empty/written"

# --- order, hidden paths and the working directory -----------------------------
# The tmpfs hides the script's scratch directory (under TMPDIR) before the next
# overlay is made; the command still starts in the directory it was started in,
# although an overlay now covers it.
check "mounts in order: an overlay after a tmpfs over the layers' own path" \
    ns --tmpfs "$TMPDIR" --overlay "$t/d" -- bash -c '
        [ -z "$(ls -A "$TMPDIR")" ] && touch "$1/after" && [ -f "$1/after" ]' _ "$t/d"
check "the command starts in the starting directory" \
    bash -c 'cd "$1" && "$2" --overlay "$1" -- bash -c "[ \"\$(pwd -P)\" = \"\$1\" ] && [ -d sub ]" _ "$1"' _ "$t/d" "$script"
check "the real directory is unchanged after both" test ! -e "$t/d/after"

# --- exit status ---------------------------------------------------------------
for want in 0 1 7 42; do
    status=0
    ns --tmpfs "$t/empty" -- sh -c "exit $want" || status=$?
    check "exit status $want passed through" test "$status" = "$want"
done

# --- bad options: status 2, a message, nothing run -----------------------------
run="touch $t/ran"
refused=(
    "unknown option|--bind $t/d -- $run"
    "no -- before the command|--overlay $t/d $run"
    "no command|--overlay $t/d --"
    "--overlay without a directory|--overlay"
    "--tmpfs without a directory|--tmpfs"
    "empty LOWER|--overlay :$t/d -- $run"
    "a comma in a path|--overlay $t/d,x -- $run"
    "a missing directory|--overlay $t/missing -- $run"
    "a missing LOWER|--overlay $t/missing:$t/target -- $run"
    "a tmpfs on a missing directory|--tmpfs $t/missing -- $run"
    "a file, not a directory|--tmpfs $t/d/file -- $run"
    "a good mount, then a bad one|--overlay $t/d --tmpfs $t/missing -- $run"
)
for case in "${refused[@]}"; do
    what=${case%%|*}
    read -r -a args <<<"${case#*|}"
    status=0
    "$script" "${args[@]}" 2>"$t/err" || status=$?
    check "refused with status 2: $what" test "$status" = 2
    check "refused with a message: $what" grep -q '^private-namespace.sh: ' "$t/err"
    check "refused, nothing run or made: $what" test ! -e "$t/ran" -a ! -e "$t/target"
done

# --- nothing left behind -------------------------------------------------------
check "no scratch directory left" test -z "$(ls -A "$TMPDIR")"
check "no mount left in this namespace" bash -c '! grep -q " $1" /proc/self/mountinfo' _ "$t"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
