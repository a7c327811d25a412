#!/bin/sh
# fatvol driven through the command-line driver vkfs, with mtools and
# fsck.fat as the other side:
#   vkfs_mtools.sh VKFS FATVOL_KMOD SRCDIR
# A tree built with vkfs must read back with mtools (and the other way
# round), its shape as `mdir -/ -b' lists it must equal the golden file,
# fsck.fat must accept the image, and a read-only run must leave it alone.
set -eu
# mkfs.fat and fsck.fat live in the system directories.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
vkfs=$1
export VKFS_MODULE=$2
golden=$(cd "$3" && pwd)/vkfs_mtools.golden
export TZ=UTC

work=$(mktemp -d "${TMPDIR:-/tmp}/vkfs-mtools.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

for fat in 12 16 32; do
    case $fat in
    12) mkfs.fat -C -F 12 img 1440 >/dev/null ;;
    16) mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null ;;
    32) mkfs.fat -C -F 32 -s 1 img 34000 >/dev/null ;;
    esac
    printf 'hello, world\n' >hello.txt
    dd if=/dev/urandom of=data bs=1k count=70 2>/dev/null
    mcopy -i img hello.txt ::Hello.Txt

    # mtools -> module
    "$vkfs" img cat /Hello.Txt >out || fail "FAT$fat: vkfs cat"
    cmp hello.txt out || fail "FAT$fat: cat differs"

    # module -> mtools
    "$vkfs" img <<'SCRIPT' || fail "FAT$fat: vkfs script"
mkdir "/Some Dir"
mkdir "/Some Dir/sub.dir"
put data "/Some Dir/A Long File Name.dat"
put hello.txt "/Some Dir/sub.dir/x"
put data /gone
mv /Hello.Txt "/Some Dir/hello again.txt"
truncate /gone 10
rm /gone
pwrite "/Some Dir/sub.dir/x" 5 XYZ
SCRIPT
    mcopy -n -i img "::Some Dir/A Long File Name.dat" back.dat
    cmp data back.dat || fail "FAT$fat: data differs"
    mcopy -n -i img "::Some Dir/hello again.txt" back.txt
    cmp hello.txt back.txt || fail "FAT$fat: moved file differs"
    printf 'helloXYZorld\n' >expect
    mcopy -n -i img "::Some Dir/sub.dir/x" back.x
    cmp expect back.x || fail "FAT$fat: pwrite"
    mdir -/ -b -i img :: >listing
    cmp "$golden" listing || { diff "$golden" listing >&2; fail "FAT$fat: listing"; }
    fsck.fat -n img >fsck.out || { cat fsck.out >&2; fail "FAT$fat: fsck.fat"; }

    # A failing command fails the run; a read-only run changes nothing.
    if "$vkfs" img rm /nonexistent 2>/dev/null; then
        fail "FAT$fat: rm of a missing file succeeded"
    fi
    cp img img.orig
    "$vkfs" -r img ls -l "/Some Dir" >/dev/null || fail "FAT$fat: read-only ls"
    if "$vkfs" -r img mkdir /new 2>/dev/null; then
        fail "FAT$fat: mkdir on a read-only mount succeeded"
    fi
    cmp img img.orig || fail "FAT$fat: read-only run changed the image"
    rm -f img img.orig
done
# A write that the volume has room for only in part fails: the last free
# cluster is taken, then a write runs from within it into the next one.
mkfs.fat -C -F 12 -s 1 img 200 >/dev/null
free=$("$vkfs" img df | sed 's/.*bfree=\([0-9]*\).*/\1/')
head -c $(((free - 1) * 512)) /dev/zero >fill
"$vkfs" img put fill /fill || fail "filling the volume"
"$vkfs" img pwrite /a 0 0123456789 || fail "the last cluster"
long=$(head -c 600 /dev/zero | tr '\0' x)
if "$vkfs" img pwrite /a 5 "$long" 2>/dev/null; then
    fail "a write that did not fit succeeded"
fi
fsck.fat -n img >fsck.out || { cat fsck.out >&2; fail "full volume: fsck.fat"; }
rm -f img fill

# A write past the end that finds no room fails without a trace: the file
# keeps its size (in the mount that failed and after it), the cluster taken
# for the gap before the write's offset is given back, and fsck.fat agrees.
mkfs.fat -C -F 12 -s 1 img 200 >/dev/null
bfree() { "$vkfs" img df | sed 's/.*bfree=\([0-9]*\).*/\1/'; }
head -c $((($(bfree) - 2) * 512)) /dev/zero >fill
"$vkfs" img put fill /fill || fail "filling the volume"
"$vkfs" img pwrite /a 0 0123456789 || fail "a file in the last clusters"
before=$(bfree)
[ "$before" = 1 ] || fail "gap write: $before clusters free, not 1"
printf 'pwrite /a 1024 %s\nstat /a\ncat /a\n' "$long" |
    "$vkfs" -k img >gap.out 2>gap.err && fail "a write past the end that did not fit succeeded"
grep -q 'No space left on device' gap.err || { cat gap.err >&2; fail "gap write: error"; }
printf '0123456789' >expect
grep -q '^type=file .* size=10 ' gap.out || { cat gap.out >&2; fail "gap write: size in the mount"; }
tail -c 10 gap.out | cmp - expect || fail "gap write: data in the mount"
"$vkfs" img stat /a | grep -q '^type=file .* size=10 ' || fail "gap write: size"
mcopy -n -i img ::a back.a
cmp expect back.a || fail "gap write: data"
[ "$(bfree)" = "$before" ] || fail "gap write: $(bfree) clusters free, not $before"
fsck.fat -n img >fsck.out || { cat fsck.out >&2; fail "gap write: fsck.fat"; }
rm -f img fill

# A directory made on a volume with one free cluster, in a parent that has
# to grow for its entry, fails and gives that cluster back; the FAT32 free
# count kept on disk must show it again (fsck.fat compares it).
mkfs.fat -C -F 32 -s 1 img 34000 >/dev/null
{
    echo 'mkdir /d'
    for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do echo "touch /d/F$i"; done
} | "$vkfs" img || fail "a full directory"
head -c $((($(bfree) - 1) * 512)) /dev/zero >fill
"$vkfs" img put fill /fill || fail "filling the volume"
"$vkfs" img mkdir /d/new 2>mkdir.err && fail "a directory without room for its entry was made"
grep -q 'No space left on device' mkdir.err || { cat mkdir.err >&2; fail "mkdir: error"; }
[ "$(bfree)" = 1 ] || fail "mkdir: $(bfree) clusters free, not 1"
fsck.fat -n img >fsck.out || { cat fsck.out >&2; fail "mkdir: fsck.fat"; }
rm -f img fill

# Names whose base begins or ends with blanks, a volume label beside them,
# and times at the edges of what an entry holds (2100 is no leap year):
# fsck.fat takes the short names, mtools shows the long names and the dates
# that vkfs reads back, and a date mtools wrote after 2100-02-28 reads the
# same in vkfs.
mkfs.fat -C -F 16 -n MYLABEL img 20480 >/dev/null
"$vkfs" img <<'SCRIPT' || fail "edges: vkfs script"
put hello.txt "/My Long File.txt"
put hello.txt "/ .txt"
put hello.txt "/ x"
put hello.txt "/  lead"
put hello.txt "/a b"
put hello.txt "/AB .TXT"
touch "/My Long File.txt" 4107542399
touch "/ .txt" -5
touch "/ x" 4354819199
touch "/  lead" 99999999999
touch "/a b" 4107542400
touch "/AB .TXT" 4294967296
put hello.txt /noon
touch /noon 4107585600
SCRIPT
fsck.fat -n img >fsck.out || { cat fsck.out >&2; fail "edges: fsck.fat"; }
mdir -i img :: | grep ' 13 ' >edges
cat >expect <<'LISTING'
MYLONG~1 TXT        13 2100-02-28  23:59  My Long File.txt
_~1      TXT        13 1980-01-01   0:00   .txt
X~1                 13 2107-12-31  23:59   x
LEAD~1              13 2107-12-31  23:59    lead
A B                 13 2100-03-01   0:00  a b
AB~1     TXT        13 2106-02-07   6:28  AB .TXT
NOON                13 2100-03-01  12:00  noon
LISTING
cmp expect edges || { diff expect edges >&2; fail "edges: listing"; }
# (where the host's time_t has 32 bits vkfs cannot print such a date: it
# prints the one it read for its own file as for mtools's)
touch -d '2100-03-01 12:00:00' stamped
mcopy -m -i img stamped ::stamped
"$vkfs" img stat /stamped | grep '^mtime=' >stamped.mtime
"$vkfs" img stat /noon | grep '^mtime=' >noon.mtime
if grep -q '^mtime=2100-' noon.mtime; then
    echo 'mtime=2100-03-01 12:00:00' >expect
    cmp expect stamped.mtime ||
        fail "edges: a date after 2100-02-28 written by mtools: $(cat stamped.mtime)"
fi
cmp noon.mtime stamped.mtime ||
    fail "edges: a date after 2100-02-28 written by mtools reads otherwise"
rm -f img

echo "vkfs and mtools agree on FAT12, FAT16 and FAT32"
