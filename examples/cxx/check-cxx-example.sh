#!/bin/sh
# Runs the C++ example test program and checks that it ends as designed:
# exit status 1 and the results stream of the golden file.
#   check-cxx-example.sh PROGRAM GOLDEN
set -u
prog=$1
golden=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vup-example.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$(dirname "$prog")" || exit 1

"./$(basename "$prog")" -w "$work" -r 3 3>"$work/results" >/dev/null 2>&1
status=$?
if [ "$status" -ne 1 ]; then
    echo "expected exit status 1, got $status" >&2
    exit 1
fi
diff -u "$golden" "$work/results"
