#!/bin/sh
# Runs one framework test program as an unprivileged user (uid and gid
# 65534, no supplementary groups unless -g gives a comma-separated list of
# them), from the directory that holds it, with a fresh world-writable work
# directory that is removed afterwards.  The user's PATH keeps only the
# directories of ours that the user may search.
#
#   run-unprivileged.sh [-g GID,...] PROGRAM [ARG ...]
#
# When the switch cannot be made (not running as root, no setpriv, a
# platform that refuses it, a program that the user cannot reach) the run
# says why and exits 77, which CTest reports as skipped; so does a program
# that passes with skipped test cases.  Its results stream follows its own
# output on standard output.
set -u
skip=77
uid=65534
gid=65534
groups=
if [ "${1:-}" = -g ]; then
    groups=$2; shift 2
fi
prog=$1; shift
dir=$(cd "$(dirname "$prog")" && pwd) || exit 1
name=$(basename "$prog")

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: cannot switch to uid $uid: not running as root" >&2
    exit $skip
fi
if ! command -v setpriv >/dev/null 2>&1; then
    echo "SKIP: cannot switch to uid $uid: setpriv is not installed" >&2
    exit $skip
fi

as_user() {
    if [ -n "$groups" ]; then
        setpriv --reuid=$uid --regid=$gid --groups="$groups" -- "$@"
    else
        setpriv --reuid=$uid --regid=$gid --clear-groups -- "$@"
    fi
}

if ! as_user /bin/true 2>/dev/null; then
    echo "SKIP: cannot switch to uid $uid: setpriv refused" >&2
    exit $skip
fi
if ! as_user /bin/sh -c 'cd "$1" && test -x "$2"' sh "$dir" "$name"; then
    echo "SKIP: uid $uid cannot reach $dir/$name" >&2
    exit $skip
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vup-ctest-unpriv.XXXXXX") || exit 1
chmod 1777 "$work"
if ! as_user /bin/sh -c 'test -d "$1" && test -w "$1" && test -x "$1"' sh "$work"; then
    echo "SKIP: uid $uid cannot use the work directory $work" >&2
    rm -rf "$work"
    exit $skip
fi

as_user /bin/sh -c '
    dir=$1 name=$2 work=$3; shift 3
    # Keep only the PATH directories that this user may search.
    newpath=
    oldifs=$IFS; IFS=:
    for d in $PATH; do
        if [ -n "$d" ] && [ -d "$d" ] && [ -x "$d" ]; then
            newpath=${newpath:+$newpath:}$d
        fi
    done
    IFS=$oldifs
    PATH=${newpath:-/usr/bin:/bin}; export PATH
    echo "running $name as uid $(id -u), gid $(id -g)," \
         "groups $(tr -d "\t" </proc/self/status | sed -n "s/^Groups://p")"
    cd "$dir" || exit 1
    exec "./$name" -r 9 -s "$dir" -w "$work" "$@"
' sh "$dir" "$name" "$work" "$@" 9>"$work.results"
status=$?
cat "$work.results"
if [ "$status" -eq 0 ] && grep -q '^tc-end: [^,]*, skipped' "$work.results"; then
    status=$skip
fi

# A test case may leave read-only trees behind; make them removable first.
chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work" "$work.results"
exit $status
