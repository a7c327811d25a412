#!/bin/sh
# Speed of vup-cleanup inside a mounted file system, by the size of the tree:
#   run.sh BUILD_DIR [N [DEPTH [RUNS]]]
# In a mount name space of its own (root only), mounts a tmpfs five levels
# down a tree and fills it with N chains of DEPTH directories (default 4000
# and 14), then with 4 N, and removes each tree with vup-cleanup, which
# unmounts the tmpfs once it has walked it.  Each size is run RUNS times
# (default 1); the best time counts.  Reports the time per chain
# at both sizes and how much it grows from the small tree to the large one:
# about 1 when the walk is linear (target at most 2); a walk that reads a
# directory again from its start for every entry grows it about fourfold.
# The exit status is not 0 only when a run fails or the bench cannot run
# (77: not root, or no mount name space); the target is reported, not
# enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 4 ]; then
    echo "usage: $0 BUILD_DIR [N [DEPTH [RUNS]]]" >&2
    exit 2
fi
build=$1
n=${2:-4000}
depth=${3:-14}
runs=${4:-1}
prog=$build/tools/vup-cleanup
[ -x "$prog" ] || { echo "$0: $prog not built" >&2; exit 1; }
case $n$depth$runs in
*[!0-9]*) echo "$0: N, DEPTH and RUNS are whole numbers" >&2; exit 2 ;;
esac
if [ "$n" -lt 1 ] || [ "$depth" -lt 1 ] || [ "$runs" -lt 1 ]; then
    echo "$0: N, DEPTH and RUNS must be at least 1" >&2
    exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "$0: needs root to mount" >&2
    exit 77
fi

if [ "${VUP_BENCH_INNER:-}" != yes ]; then
    VUP_BENCH_INNER=yes exec unshare -m --propagation private \
        sh "$0" "$@" || exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cleanup-bench.XXXXXX")
trap 'umount -R "$work" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

# Time in milliseconds of one removal of a tree of $1 chains.
one_run() {
    mnt=$work/tree/a/b/c/d/m
    mkdir -p "$mnt"
    mount -t tmpfs -o size=512m tmpfs "$mnt"
    (cd "$mnt" && awk -v n="$1" -v depth="$depth" 'BEGIN {
        chain = "c"
        for (k = 1; k < depth; k++)
            chain = chain "/c"
        for (i = 0; i < n; i++)
            print i "/" chain
    }' | xargs mkdir -p)
    start=$(date +%s%N)
    "$prog" "$work/tree" || { echo "$0: vup-cleanup failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

best() {
    b=
    r=0
    while [ $r -lt "$runs" ]; do
        t=$(one_run "$1")
        if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
        r=$((r + 1))
    done
    echo "$b"
}

small=$(best "$n")
large=$(best $((4 * n)))
awk -v s="$small" -v l="$large" -v n="$n" 'BEGIN {
    ps = (s > 0 ? s : 1) / n; pl = (l > 0 ? l : 1) / (4 * n)
    printf "%d chains: %d ms (%.3f ms a chain)\n", n, s, ps
    printf "%d chains: %d ms (%.3f ms a chain)\n", 4 * n, l, pl
    printf "growth of the time a chain: %.2f (target at most 2)\n", pl / ps
}'
