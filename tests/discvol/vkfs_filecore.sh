#!/bin/sh
# discvol driven through the command-line driver vkfs on a disc made by
# fcmkdisc: listings, attributes, contents and statistics must equal the
# golden file; mounting without read-only, writing, and bad option values
# are refused with their messages.
#   vkfs_filecore.sh VKFS DISCVOL_KMOD FCMKDISC SRCDIR
set -eu
vkfs=$1
export VKFS_MODULE=$2
fcmkdisc=$3
golden=$(cd "$4" && pwd)/vkfs_filecore.golden
export TZ=UTC

work=$(mktemp -d "${TMPDIR:-/tmp}/vkfs-filecore.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

"$fcmkdisc" demo disc.img || fail "fcmkdisc"

"$vkfs" -t filecore -r -o uid=1000,gid=100 disc.img >out 2>&1 <<'SCRIPT' || fail "vkfs script"
ls -l /
ls -l /Docs
ls -l /docs/deep
cat /readme
cat /NOTES.TXT
stat /Docs/Deep/End
stat /
df
SCRIPT
"$vkfs" -t filecore -r -o owneronly,ownerreads,uid=0x10,gid=020 disc.img \
    stat /Docs/Private >>out 2>&1 || fail "vkfs flags"
diff -u "$golden" out || fail "output differs from $golden"

# the bytes of a file of several blocks
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%c", 97 + i % 26 }' >letters
"$vkfs" -t filecore -r disc.img get /Letters got || fail "vkfs get"
cmp letters got || fail "Letters differs"
[ "$(md5sum <got)" = "$(md5sum <letters)" ] || fail "md5 of Letters"

# refusals
if "$vkfs" -t filecore disc.img ls / >out 2>&1; then fail "mounted without read-only"; fi
grep -q "mount disc.img: Read-only file system" out || fail "read-only message: $(cat out)"
if "$vkfs" -t filecore -r disc.img mkdir /New >out 2>&1; then fail "mkdir succeeded"; fi
grep -q "mkdir: /New: Read-only file system" out || fail "mkdir message: $(cat out)"
if "$vkfs" -t filecore -r disc.img put letters /Letters >out 2>&1; then fail "put succeeded"; fi
for opt in uid=abc gid=-1 uid=4294967296 uid= everyone=1 colour; do
    st=0
    "$vkfs" -t filecore -r -o "$opt" disc.img ls / >out 2>&1 || st=$?
    [ "$st" = 2 ] || fail "option $opt: exit status $st"
    name=${opt%%=*}
    grep -q "option $name" out || fail "option $opt: message $(cat out)"
done

# an image past a file size limit: the cause with the image's name, status 1
for form in "demo small.img" "big small.img letters 2"; do
    st=0
    sh -c 'ulimit -f 8; exec "$0" "$@"' "$fcmkdisc" $form >out 2>&1 || st=$?
    [ "$st" = 1 ] || fail "fcmkdisc $form under a file size limit: status $st"
    [ "$(cat out)" = "fcmkdisc: small.img: File too large" ] ||
        fail "fcmkdisc $form under a file size limit: $(cat out)"
done
echo "ok"
