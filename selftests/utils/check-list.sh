#!/bin/sh
# Checks what a framework test program lists with -l against a golden file
# of one line per test case: the identifier, a tab and the description, in
# listing order.  The blanks that align the descriptions are not compared.
# The listing goes through the terminal text wrapper, which rejoins the
# words of a description with single blanks; wrapping itself is turned off.
#   check-list.sh PROGRAM GOLDEN
set -u
prog=$1 golden=$2
out=$(mktemp "${TMPDIR:-/tmp}/vup-list.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT

cd "$(dirname "$prog")" || exit 1
COLUMNS=0 "./$(basename "$prog")" -l >"$out.raw"
status=$?
sed 's/^\([^ ]*\)  */\1\t/' "$out.raw" >"$out"
rm -f "$out.raw"
if [ "$status" -ne 0 ]; then
    echo "$prog -l exited with status $status" >&2
    exit 1
fi
if ! diff -u "$golden" "$out"; then
    echo "$prog -l does not list the expected test cases" >&2
    exit 1
fi
exit 0
