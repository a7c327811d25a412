#!/bin/sh
# Reading speed of the FileCore module through the kernel stand-in's
# driver vkfs, against cat of a host file of the same size in the same run.
#   run.sh BUILD_DIR [MIB [RUNS]]
# Two measurements, each the best of RUNS runs (default 5): a file of MIB
# MiB (default 256) stored in one piece, and the same bytes in 64 pieces
# spread over four zones, read with `vkfs cat` to /dev/null; the reference
# is `cat` of the host file.  Reports each time as a ratio to cat's (target
# at most 2.0).  The exit status is not 0 only when a program fails or the
# bytes read back differ; the targets are reported, not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [MIB [RUNS]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
mib=${2:-256}
runs=${3:-5}
vkfs=$build/platform/kernel/vkfs
kmod=$build/modules/discvol/discvol.kmod
fcmkdisc=$build/modules/discvol/fcmkdisc/fcmkdisc
. "$(dirname "$0")/../lib.sh"
need_built "vkfs, discvol and fcmkdisc" "$vkfs" "$kmod" "$fcmkdisc"
export VKFS_MODULE=$kmod

work=$(mktemp -d "${TMPDIR:-/tmp}/filecore-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

now() {
    date +%s.%N
}

# timed CMD...: runs CMD with its output to /dev/null and prints its wall time.
timed() {
    t0=$(now)
    if ! "$@" >/dev/null 2>err; then
        echo "$0: $1 failed:" >&2
        tail -5 err >&2
        exit 1
    fi
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

best() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'
}

dd if=/dev/urandom of=big bs=1M count="$mib" 2>/dev/null
"$fcmkdisc" big one.img big 1
"$fcmkdisc" big pieces.img big 64
for img in one.img pieces.img; do
    "$vkfs" -t filecore -r "$img" get /Big back
    cmp -s big back || { echo "$0: $img: the file read back differs" >&2; exit 1; }
    rm -f back
done

# the host file in the host's cache (the images' data is, from the check above;
# the images are sparse and mostly holes, which are not worth reading)
cat big >/dev/null

ref="" one="" pieces=""
i=0
while [ $i -lt "$runs" ]; do
    ref=$(best "$ref" "$(timed cat big)")
    one=$(best "$one" "$(timed "$vkfs" -t filecore -r one.img cat /Big)")
    pieces=$(best "$pieces" "$(timed "$vkfs" -t filecore -r pieces.img cat /Big)")
    i=$((i + 1))
done

# ratio A B: A / B with the target 2.0, marked when it is missed.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001
        printf "%.2f (target <= 2.0)%s", a / b, (a / b > 2.0) ? "  MISSED" : "" }'
}
echo "read $mib MiB (best of $runs):"
echo "  cat of the host file:      ${ref}s"
echo "  vkfs, one piece:           ${one}s  ratio $(ratio "$one" "$ref")"
echo "  vkfs, 64 pieces, 4 zones:  ${pieces}s  ratio $(ratio "$pieces" "$ref")"
