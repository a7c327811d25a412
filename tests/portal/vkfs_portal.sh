#!/bin/sh
# vkfs with the portal type: keys opened and read from a script, served by
# doorway's request handler with the file provider; output and exit status
# against the golden file.
#   vkfs_portal.sh VKFS PT_DOORWAY_SERVER SRCDIR
set -eu
vkfs=$1 server=$2 src=$3
work=$(mktemp -d /tmp/vkfs-portal.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
printf 'portal text\n' > "$work/f"
printf 'file/ file file/\n' > "$work/c.conf"
status=0
printf 'ls\ncat file%s/f\ndf\ncat nothing/here\ncat file%s/f\n' "$work" "$work" |
  "$vkfs" -k -t portal -o "server=exec $server $work/c.conf" "$work/s.sock" \
  > "$work/out" 2> "$work/err" || status=$?
echo "exit $status" >> "$work/out"
sed "s|$work|WORK|g" "$work/err" >> "$work/out"
# A server that ends without answering: the open fails instead of waiting.
status=0
"$vkfs" -t portal -o "server=exit 3" "$work/s.sock" cat key \
  > "$work/out2" 2>&1 || status=$?
cat "$work/out2" >> "$work/out"
echo "exit $status" >> "$work/out"
diff -u "$src/vkfs_portal.golden" "$work/out"
test ! -e "$work/s.sock"
