#!/bin/sh
# Runs a framework test program the way the suite runs one (from the
# directory that holds it, with a fresh work directory, its results stream on
# descriptor 3) and checks how it ended against a golden file.
#   check-results.sh [-a] PROGRAM GOLDEN [VAR=VALUE ...]
# The "tc-end" lines of the results stream must be those of the golden file;
# with -a the whole stream must be the golden file.  The exit status must be
# 1 when a test case of the golden file failed or broke, else 0.  The
# settings are put into the program's environment.
set -u
whole=no
if [ "${1:-}" = -a ]; then
    whole=yes
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: check-results.sh [-a] PROGRAM GOLDEN [VAR=VALUE ...]" >&2
    exit 2
fi
prog=$1 golden=$2; shift 2
dir=$(cd "$(dirname "$prog")" && pwd) || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/vup-check.XXXXXX") || exit 1
results=$(mktemp "${TMPDIR:-/tmp}/vup-results.XXXXXX") || exit 1
chmod 0755 "$work"
cleanup() {
    # A test case may leave read-only trees behind; make them removable.
    chmod -R u+rwx "$work" 2>/dev/null
    rm -rf "$work" "$results" "$results.end"
}
trap cleanup EXIT

(cd "$dir" && exec env "$@" "./$(basename "$prog")" -s "$dir" -w "$work" \
    -r 3 3>"$results")
status=$?

want=0
grep -q '^tc-end: [^,]*, \(failed\|broken\)' "$golden" && want=1
if [ "$status" -ne "$want" ]; then
    echo "expected exit status $want, got $status" >&2
    cat "$results" >&2
    exit 1
fi
got=$results
if [ "$whole" = no ]; then
    grep '^tc-end: ' "$results" >"$results.end"
    got=$results.end
fi
if ! diff -u "$golden" "$got"; then
    echo "$prog did not end its test cases as expected" >&2
    exit 1
fi
exit 0
