#!/bin/sh
# Speed of the FAT module through the kernel stand-in's driver vkfs, against
# mtools doing the same on the same kind of image in the same run.
#   run.sh BUILD_DIR [MIB [FILES [RUNS]]]
# Three measurements, each the best of RUNS rounds (default 3):
#   write  one MIB MiB file (default 128) into an empty FAT32 image;
#   read   that file back out of the image;
#   create FILES files (default 1000) with distinct long names in one
#          directory ("0001 - Alpha of the survey.csv", ...).
# vkfs (put/get, one script for all files) against mcopy (one process per
# measurement), alternating within each round and swapping which of the two
# goes first from one round to the next.  Reports each vkfs time as a ratio
# to mtools' (target at most 1.0).  A fourth row puts the file in 4 KiB
# blocks (put -b 4096) against 64 KiB ones (put -b 65536), both through
# vkfs in the same rounds, and reports the ratios of time and of peak
# resident memory (target at most 2.0 each).  The exit status is not 0 only when a
# program fails or a copy comes back different; the targets are reported,
# not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 4 ]; then
    echo "usage: $0 BUILD_DIR [MIB [FILES [RUNS]]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
mib=${2:-128}
files=${3:-1000}
runs=${4:-3}
vkfs=$build/platform/kernel/vkfs
kmod=$build/modules/fatvol/fatvol.kmod
. "$(dirname "$0")/../lib.sh"
need_built "vkfs and fatvol" "$vkfs" "$kmod"
need_progs "dosfstools, mtools" mkfs.fat mcopy mmd fsck.fat
need_progs "python3" python3

work=$(mktemp -d "${TMPDIR:-/tmp}/fat-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

now() {
    date +%s.%N
}

# timed CMD...: runs CMD (stdin from $input) and prints its wall time.
input=/dev/null
timed() {
    t0=$(now)
    if ! "$@" <"$input" >out 2>err; then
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

# An empty FAT32 image big enough for the file, 4 KiB clusters (at least
# 65525 of them, as FAT32 wants).
kib=$(( (mib + 64) * 1024 * 2 ))
[ "$kib" -ge 300000 ] || kib=300000
fresh() {
    rm -f "$1"
    mkfs.fat -C -F 32 -s 8 "$1" "$kib" >/dev/null
}

dd if=/dev/urandom of=big bs=1M count="$mib" 2>/dev/null

# Distinct long names, as users have them: a number first, then words that
# vary from file to file, so that no two names share their short-name basis.
mkdir names
awk -v n="$files" 'BEGIN {
    split("Alpha Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliet Kilo Lima Mike", a, " ")
    split("survey ledger report minutes budget roster inventory schedule", b, " ")
    split("csv txt md log dat", c, " ")
    for (i = 1; i <= n; i++)
        printf "%04d - %s of the %s.%s\n", i, a[1 + i % 13], b[1 + int(i / 13) % 8], c[1 + i % 5]
}' >namelist
while IFS= read -r n; do
    echo "$n" >"names/$n"
done <namelist
# The driver's script: one mkdir and one put per file.
{
    echo 'mkdir /dir'
    while IFS= read -r n; do
        echo "put \"names/$n\" \"/dir/$n\""
    done <namelist
} >script

vk() {
    VKFS_MODULE=$kmod "$vkfs" "$@"
}

# measured CMD...: runs CMD and prints its wall time and its peak resident
# memory in KiB, as wait4 reports them.
measured() {
    python3 -c '
import os, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=open("err", "w"))
_, status, ru = os.wait4(p.pid, 0)
t1 = time.monotonic()
if status != 0:
    sys.exit(1)
print("%.3f %d" % (t1 - t0, ru.ru_maxrss))
' "$@" || { echo "$0: $* failed:" >&2; tail -5 err >&2; exit 1; }
}

# v_blocks SIZE: puts the file in blocks of SIZE bytes (4096 or 65536)
# and keeps the best time and the least peak memory of each size.
v_blocks() {
    fresh b.img
    m=$(measured env VKFS_MODULE="$kmod" "$vkfs" b.img put -b "$1" big /big)
    if [ "$1" = 4096 ]; then
        st=$(best "$st" "${m% *}"); sm=$(best "$sm" "${m#* }")
    else
        wt=$(best "$wt" "${m% *}"); wm=$(best "$wm" "${m#* }")
    fi
    rm -f b.out
    vk b.img get /big b.out >/dev/null 2>&1 && cmp -s big b.out ||
        { echo "$0: put -b $1 read back differs" >&2; exit 1; }
}

# One round of each tool; the caller picks the order.
m_write() {
    fresh m.img
    t=$(timed mcopy -i m.img big ::big); mw=$(best "$mw" "$t")
}
m_read() {
    rm -f m.out
    t=$(timed mcopy -n -i m.img ::big m.out); mr=$(best "$mr" "$t")
    cmp -s big m.out || { echo "$0: mcopy read back differs" >&2; exit 1; }
}
m_create() {
    fresh m.img
    mmd -i m.img ::dir
    t=$(timed mcopy -i m.img names/* ::dir); mc=$(best "$mc" "$t")
}
v_write() {
    fresh v.img
    t=$(timed vk v.img put big /big); vw=$(best "$vw" "$t")
}
v_read() {
    rm -f v.out
    t=$(timed vk v.img get /big v.out); vr=$(best "$vr" "$t")
    cmp -s big v.out || { echo "$0: vkfs read back differs" >&2; exit 1; }
    fsck.fat -n v.img >/dev/null || { echo "$0: fsck.fat rejects the vkfs image" >&2; exit 1; }
}
v_create() {
    fresh v.img
    input=script
    t=$(timed vk v.img); vc=$(best "$vc" "$t")
    input=/dev/null
    fsck.fat -n v.img >/dev/null || { echo "$0: fsck.fat rejects the vkfs image" >&2; exit 1; }
    n=$(vk v.img ls /dir | grep -c -v '^\.\.\{0,1\}$')
    [ "$n" -eq "$files" ] || { echo "$0: vkfs made $n files, not $files" >&2; exit 1; }
}

mw= mr= mc= vw= vr= vc= st= sm= wt= wm=
r=0
while [ $r -lt "$runs" ]; do
    if [ $((r % 2)) -eq 0 ]; then
        m_write; v_write; m_read; v_read; m_create; v_create
        v_blocks 4096; v_blocks 65536
    else
        v_write; m_write; v_read; m_read; v_create; m_create
        v_blocks 65536; v_blocks 4096
    fi
    r=$((r + 1))
done

report() {
    awk -v what="$1" -v v="$2" -v m="$3" 'BEGIN {
        ratio = m > 0 ? v / m : 0
        printf "%-34s vkfs %7.3f s  mtools %7.3f s  ratio %6.3f (target <= 1.0)%s\n",
            what, v, m, ratio, ratio <= 1.0 ? "" : "  MISSED"
    }'
}
echo "fatvol through vkfs against mtools, best of $runs"
report "write one ${mib} MiB file" "$vw" "$mw"
report "read it back" "$vr" "$mr"
report "create $files long-named files" "$vc" "$mc"
awk -v st="$st" -v wt="$wt" -v sm="$sm" -v wm="$wm" 'BEGIN {
    rt = wt > 0 ? st / wt : 0
    rm = wm > 0 ? sm / wm : 0
    printf "put -b 4096 against -b 65536      time %7.3f s / %7.3f s ratio %6.3f (target <= 2.0)%s\n",
        st, wt, rt, rt <= 2.0 ? "" : "  MISSED"
    printf "                                  memory %6d KiB / %6d KiB ratio %6.3f (target <= 2.0)%s\n",
        sm, wm, rm, rm <= 2.0 ? "" : "  MISSED"
}'
