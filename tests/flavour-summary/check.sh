#!/bin/sh
# Runs ctest-flavour.sh on a small suite whose tests pass, fail, time out and
# skip, then test-summary.sh on the summary it wrote, and compares the result
# with a golden file.
#   check.sh SCRIPTS_DIR CMAKE WORK_DIR
# SCRIPTS_DIR holds ctest-flavour.sh and test-summary.sh.  The golden file
# describes a run as root, in which an unexpected skip fails the flavour.
set -u
here=$(cd "$(dirname "$0")" && pwd)
scripts=$1 cmake=$2 work=$3
if [ "$(id -u)" -ne 0 ]; then
    echo "tc-end: summary, skipped, the golden summary describes a run as root"
    exit 77
fi
rm -rf "$work" && mkdir -p "$work" || exit 1
"$cmake" -S "$here/fixture" -B "$work/b" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    exit 1
}
VELKOR_SUMMARY=$work/summary sh "$scripts/ctest-flavour.sh" "$work/b" mips \
    >"$work/flavour.log" 2>&1
if [ $? -eq 0 ]; then
    cat "$work/flavour.log"
    echo "ctest-flavour.sh ended a failing suite with status 0"
    exit 1
fi
sh "$scripts/test-summary.sh" "$work/summary" mips asan >"$work/summary.out"
if [ $? -ne 1 ]; then
    cat "$work/summary.out"
    echo "test-summary.sh did not fail a summary with failed tests"
    exit 1
fi
# The times vary.
sed 's/ in [0-9]* s$/ in N s/' "$work/summary.out" >"$work/got"
diff -u "$here/summary.golden" "$work/got" || exit 1
# The flavour's own output ends with its summary too.
tail -n 7 "$work/flavour.log" | sed 's/ in [0-9]* s$/ in N s/' >"$work/tail"
sed -n '3,9p' "$here/summary.golden" | diff -u - "$work/tail" || exit 1
rm -rf "$work"
