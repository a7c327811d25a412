#!/bin/sh
# Runs one framework test program the way CTest wants it: from the directory
# that holds it, with a fresh work directory that is removed afterwards.
#   run-tp.sh PROGRAM [ARG ...]
set -u
prog=$1; shift
dir=$(dirname "$prog")
work=$(mktemp -d "${TMPDIR:-/tmp}/vup-ctest.XXXXXX") || exit 1
chmod 0755 "$work"
cd "$dir" || exit 1
"./$(basename "$prog")" -s "$dir" -w "$work" "$@"
status=$?
# A test case may leave read-only trees behind; make them removable first.
chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work"
exit $status
