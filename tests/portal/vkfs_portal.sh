#!/bin/sh
# vkfs with the portal type: keys opened, read and written from a script,
# served by doorway's request handler with the file provider; output and
# exit status against the golden file.
#   vkfs_portal.sh VKFS PT_DOORWAY_SERVER SRCDIR
set -eu
vkfs=$1 server=$2 src=$3
work=$(mktemp -d /tmp/vkfs-portal.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
printf 'portal text\n' > "$work/f"
printf 'file/ file file/\nok/ file ok/\n' > "$work/c.conf"
status=0
printf 'ls\ncat file%s/f\ndf\ncat nothing/here\ncat file%s/f\n' "$work" "$work" |
  "$vkfs" -k -t portal -o "server=exec $server $work/c.conf" "$work/s.sock" \
  > "$work/out" 2> "$work/err" || status=$?
echo "exit $status" >> "$work/out"
sed "s|$work|WORK|g" "$work/err" >> "$work/out"
# Writes through the descriptors that the server hands over (doorway's file
# provider opens them read and write): the files hold what was written, a
# put over a longer file leaves only what it put, and touch sets the time.
printf 'abcdefgh' > "$work/t"
printf '0123456789' > "$work/long"
printf 'xy' > "$work/short"
status=0
printf '%s\n' "pwrite ok$work/a 0 Portal" "pwrite ok$work/a 3 TAL" \
  "put $work/long ok$work/p" "put $work/short ok$work/p" "truncate ok$work/t 3" \
  "touch ok$work/m 1000000000" "cat ok$work/a" |
  "$vkfs" -t portal -o "server=exec $server $work/c.conf" "$work/s.sock" \
  >> "$work/out" 2>&1 || status=$?
printf '\nexit %s\n' "$status" >> "$work/out"
for f in a p t; do
  printf '%s: %s\n' "$f" "$(cat "$work/$f")"
done >> "$work/out"
echo "m: $(stat -c %Y "$work/m")" >> "$work/out"
# A server that ends without answering: the open fails instead of waiting.
status=0
"$vkfs" -t portal -o "server=exit 3" "$work/s.sock" cat key \
  > "$work/out2" 2>&1 || status=$?
cat "$work/out2" >> "$work/out"
echo "exit $status" >> "$work/out"
# A key whose object is the host file itself: put and get refuse it before
# anything is cut, and the file keeps its bytes.
printf 'source\n' > "$work/src"
status=0
printf '%s\n' "put $work/src ok$work/src" "get ok$work/src $work/src" |
  "$vkfs" -k -t portal -o "server=exec $server $work/c.conf" "$work/s.sock" \
  > "$work/out3" 2>&1 || status=$?
sed "s|$work|WORK|g" "$work/out3" >> "$work/out"
echo "exit $status" >> "$work/out"
echo "src: $(cat "$work/src")" >> "$work/out"
# A server that hands back a descriptor opened for appending: a write at
# an offset is refused, and the file keeps its bytes.
printf 'appended\n' > "$work/ap"
status=0
"$vkfs" -t portal -o "server=exec python3 $src/append_server.py $work/ap" \
  "$work/s.sock" pwrite key 0 OVER > "$work/out4" 2>&1 || status=$?
sed "s|$work|WORK|g" "$work/out4" >> "$work/out"
echo "exit $status" >> "$work/out"
echo "ap: $(cat "$work/ap")" >> "$work/out"
diff -u "$src/vkfs_portal.golden" "$work/out"
test ! -e "$work/s.sock"
