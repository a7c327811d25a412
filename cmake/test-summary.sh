#!/bin/sh
# Prints the summary of `make test` from the summaries that ctest-flavour.sh
# appended to FILE: the lines of each FLAVOUR in turn, then the total alone
# on the last line, "N passed, N failed, N skipped".  A flavour without a
# summary (its build or its test run stopped first) counts as one failure.
# Exits 1 when anything failed.
#   test-summary.sh FILE FLAVOUR ...
set -u
file=$1; shift
echo
echo "make test: the tests of each flavour"
passed=0 failed=0 skipped=0
for f in "$@"; do
    block=$(awk -v f="$f:" '
        index($0, f " ") == 1 { on = 1; print; next }
        on && /^    / { print; next }
        { on = 0 }' "$file")
    if [ -z "$block" ]; then
        echo "$f: no results: the build or the test run stopped before the end"
        failed=$((failed + 1))
        continue
    fi
    printf '%s\n' "$block"
    counts=$(printf '%s\n' "$block" | sed -n '1s/^[^:]*: [0-9]* run, \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped.*$/\1 \2 \3/p')
    if [ -z "$counts" ]; then
        failed=$((failed + 1))
        continue
    fi
    read -r p x s <<EOT
$counts
EOT
    passed=$((passed + p)) failed=$((failed + x)) skipped=$((skipped + s))
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
