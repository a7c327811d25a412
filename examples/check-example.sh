#!/bin/sh
# Runs the C example test program and checks that it ends as designed: exit
# status 1, one passed, one failed and one skipped test case.
#   check-example.sh PROGRAM
set -u
prog=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vup-example.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$(dirname "$prog")" || exit 1

"./$(basename "$prog")" -w "$work" -r 3 3>"$work/results" >/dev/null 2>&1
status=$?
if [ "$status" -ne 1 ]; then
    echo "expected exit status 1, got $status" >&2
    exit 1
fi
grep -v '^$' "$work/results" | grep -v '^Content-Type' >"$work/got"
cat >"$work/want" <<'END'
tcs-count: 3
tc-start: passes
tc-end: passes, passed
tc-start: fails
tc-end: fails, failed, Line 30: 6 * 7 != 41
tc-start: skipped
tc-end: skipped, skipped, The required program no-such-program-here could not be found in the PATH
END
diff -u "$work/want" "$work/got"
