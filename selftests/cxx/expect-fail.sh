#!/bin/sh
# Runs a test program that is meant to fail and checks that it does so for
# the right reason: exit status 1 and exactly the given "tc-end" line in its
# results stream, which goes to descriptor 3.
#   expect-fail.sh RUNNER PROGRAM TC-END-LINE
set -u
runner=$1 prog=$2 want=$3
results=$(mktemp "${TMPDIR:-/tmp}/vup-results.XXXXXX") || exit 1
trap 'rm -f "$results"' EXIT

"$runner" "$prog" -r 3 3>"$results"
status=$?
if [ "$status" -ne 1 ]; then
    echo "expected exit status 1, got $status" >&2
    cat "$results" >&2
    exit 1
fi
if ! grep -qxF "$want" "$results"; then
    echo "expected the line '$want' in the results:" >&2
    cat "$results" >&2
    exit 1
fi
echo "$prog failed as expected: $want"
exit 0
