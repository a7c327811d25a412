#!/bin/sh
# Runs a framework test program through the CTest runner and compares the
# "tc-end" lines of its results stream with a golden file; the exit status
# must be 1 when any of those lines is a failure, else 0.
#   expect-results.sh RUNNER PROGRAM GOLDEN [VAR=VALUE ...]
# The settings are put into the program's environment.
set -u
runner=$1 prog=$2 golden=$3; shift 3
results=$(mktemp "${TMPDIR:-/tmp}/vup-results.XXXXXX") || exit 1
trap 'rm -f "$results" "$results.end"' EXIT

env "$@" "$runner" "$prog" -r 3 3>"$results" >/dev/null 2>&1
status=$?
grep '^tc-end: ' "$results" >"$results.end"
want=0
grep -q '^tc-end: [^,]*, failed' "$golden" && want=1
if [ "$status" -ne "$want" ]; then
    echo "expected exit status $want, got $status" >&2
    cat "$results" >&2
    exit 1
fi
if ! diff -u "$golden" "$results.end"; then
    echo "$prog did not end its test cases as expected" >&2
    exit 1
fi
exit 0
