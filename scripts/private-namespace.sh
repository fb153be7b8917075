#!/usr/bin/env bash
# Runs a command in a new private mount namespace with throwaway file systems
# over the directories it may write, so that nothing it writes there reaches
# the machine:
#
#   scripts/private-namespace.sh [--overlay DIR | --overlay LOWER:TARGET | --tmpfs DIR]... -- COMMAND [ARG...]
#
#   --overlay DIR           a writable overlay over DIR, in place
#   --overlay LOWER:TARGET  a writable overlay of LOWER mounted at TARGET
#                           (TARGET is made if missing)
#   --tmpfs DIR             an empty tmpfs on DIR
#
# Needs root. The mounts are made in the order of the options. Each overlay
# and tmpfs looks like the directory it stands for (same mode and owner). The
# overlays' upper and work layers live on a tmpfs made for the run, so nothing
# persists, and every mount goes with the namespace when COMMAND ends. COMMAND
# starts in the directory this script was started in.
#
# Exit status: COMMAND's. An error in the options or the set-up is reported on
# standard error and ends the script with status 2 before COMMAND runs.
set -euo pipefail

name=$(basename "$0")
die() {
    echo "$name: $*" >&2
    exit 2
}

# A path goes into the options of mount(8), where ',' separates options and
# ':' and '\' are special in an overlay's lowerdir; such paths are refused
# rather than quoted.
check_path() { # check_path OPTION PATH
    [ -n "$2" ] || die "$1 needs a directory"
    case "$2" in
    *,* | *:* | *\\*) die "$1 $2: a path with ',', ':' or '\\' cannot be mounted here" ;;
    esac
}

# The mounts, as "overlay LOWER TARGET" or "tmpfs DIR", in order.
mounts=()
while [ $# -gt 0 ]; do
    case "$1" in
    --overlay)
        [ $# -ge 2 ] || die "--overlay needs DIR or LOWER:TARGET"
        lower=${2%%:*}
        if [ "$lower" = "$2" ]; then
            target=$2
        else
            target=${2#*:}
        fi
        check_path --overlay "$lower"
        check_path --overlay "$target"
        mounts+=(overlay "$(realpath -m -- "$lower")" "$(realpath -m -- "$target")")
        shift 2
        ;;
    --tmpfs)
        [ $# -ge 2 ] || die "--tmpfs needs DIR"
        check_path --tmpfs "$2"
        mounts+=(tmpfs "$(realpath -m -- "$2")" "")
        shift 2
        ;;
    --)
        shift
        break
        ;;
    *) die "unknown argument '$1' (usage: $name [--overlay DIR | --overlay LOWER:TARGET | --tmpfs DIR]... -- COMMAND [ARG...])" ;;
    esac
done
[ $# -gt 0 ] || die "no COMMAND (usage: $name [OPTION]... -- COMMAND [ARG...])"
[ "$(id -u)" -eq 0 ] || die "needs root for a private mount namespace"
command -v unshare >/dev/null || die "unshare (util-linux) is missing: run scripts/setup.sh"
# unshare's own failure would otherwise look like COMMAND's status.
unshare --mount --propagation private -- true || die "cannot make a private mount namespace"

# The layers' tmpfs is mounted, inside the namespace only, on an empty
# directory made here and removed when the namespace is gone.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/private-namespace.XXXXXX") || die "cannot make a scratch directory"
trap 'rmdir -- "$scratch" 2>/dev/null || true' EXIT

# Inside the namespace. The layers are named relative to the layers' tmpfs,
# the working directory while the mounts are made, so a later mount that hides
# its path (a tmpfs on /tmp, say) does not hide it from the next overlay. The
# command gets back the starting directory, kept open on descriptor 9, even
# where a mount now hides its path.
# shellcheck disable=SC2317  # called in the namespace, through declare -f below
inside() {
    local layers=$1 count=$2 kind lower target n=0
    shift 2
    exec 9<. || die "cannot open the working directory"
    mount -t tmpfs -o mode=0700 private-namespace-layers "$layers" || die "cannot mount the layers' tmpfs on $layers"
    cd "$layers" || die "cannot enter the layers' tmpfs"
    while [ "$count" -gt 0 ]; do
        kind=$1 lower=$2 target=$3
        shift 3
        count=$((count - 1))
        [ -d "$lower" ] || die "$lower: not a directory"
        if [ "$kind" = tmpfs ]; then
            mount -t tmpfs -o "mode=$(stat -c %a -- "$lower"),uid=$(stat -c %u -- "$lower"),gid=$(stat -c %g -- "$lower")" \
                tmpfs "$lower" || die "cannot mount a tmpfs on $lower"
            continue
        fi
        n=$((n + 1))
        [ -d "$target" ] || mkdir -p -- "$target" || die "cannot make $target"
        { mkdir "$n" "$n/upper" "$n/work" &&
            chmod --reference="$lower" "$n/upper" &&
            chown --reference="$lower" "$n/upper" &&
            mount -t overlay overlay -o "lowerdir=$lower,upperdir=$n/upper,workdir=$n/work" "$target"; } ||
            die "cannot mount an overlay of $lower on $target"
    done
    cd -P /proc/self/fd/9 || die "cannot return to the working directory"
    exec 9<&-
    exec "$@"
}

status=0
unshare --mount --propagation private -- bash -c "$(declare -f die inside); name=\$0; inside \"\$@\"" \
    "$name" "$scratch" $((${#mounts[@]} / 3)) "${mounts[@]}" "$@" || status=$?
exit "$status"
