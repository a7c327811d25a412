#!/bin/sh
# How creating names in one directory through vkfs scales: the time for
# N names (default 60000) against ten times the time for N/10 names in
# the same run, each the best of RUNS rounds (default 3), on FAT32 with
# one sector a cluster, one vkfs script of "touch /D/Fnnnnnn.TXT" lines
# each.  A ratio near 1.0 is linear; the target is at most 2.0.
#   run.sh BUILD_DIR [N [RUNS]]
# The exit status is not 0 only when a program fails or fsck.fat rejects
# the volume; the target is reported, not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [N [RUNS]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
n=${2:-60000}
runs=${3:-3}
vkfs=$build/platform/kernel/vkfs
kmod=$build/modules/fatvol/fatvol.kmod
. "$(dirname "$0")/../lib.sh"
need_built "vkfs and fatvol" "$vkfs" "$kmod"
need_progs dosfstools mkfs.fat fsck.fat
if [ "$n" -lt 10 ] || [ "$n" -gt 65534 ]; then
    echo "$0: N must lie between 10 and 65534 (a directory's entries)" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fat-dir-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

small=$((n / 10))
for k in "$small" "$n"; do
    { echo 'mkdir /D'; seq -f 'touch /D/F%06g.TXT' "$k"; } >"script.$k"
done

# one K: creates K names on a fresh volume and prints the wall time
one() {
    rm -f v.img
    mkfs.fat -C -F 32 -s 1 v.img 100000 >/dev/null
    t0=$(date +%s.%N)
    if ! "$vkfs" -m "$kmod" v.img <"script.$1" >out 2>err; then
        echo "$0: vkfs failed:" >&2
        tail -5 err >&2
        exit 1
    fi
    t1=$(date +%s.%N)
    fsck.fat -n v.img >/dev/null || { echo "$0: fsck.fat rejects the volume" >&2; exit 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

best() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'
}

ts= tn=
r=0
while [ "$r" -lt "$runs" ]; do
    if [ $((r % 2)) -eq 0 ]; then
        ts=$(best "$ts" "$(one "$small")"); tn=$(best "$tn" "$(one "$n")")
    else
        tn=$(best "$tn" "$(one "$n")"); ts=$(best "$ts" "$(one "$small")")
    fi
    r=$((r + 1))
done

awk -v s="$ts" -v l="$tn" -v ns="$small" -v nl="$n" 'BEGIN {
    ratio = s > 0 ? l / (s * nl / ns) : 0
    printf "create %d names in one directory: %.3f s; %d names: %.3f s\n", nl, l, ns, s
    printf "ratio to %d x the smaller run: %.2f (target <= 2.0)%s\n", nl / ns, ratio,
        ratio <= 2.0 ? "" : "  MISSED"
}'
