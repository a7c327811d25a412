#!/bin/sh
# Runs the whole suite of one build flavour and fails when a test is skipped
# that the flavour does not expect to skip.
#   ctest-flavour.sh BUILD_DIR FLAVOUR [CTEST_ARG ...]
# The tests that FLAVOUR may skip are listed in expected-skips/FLAVOUR.txt
# beside this script: one CTest test name or shell glob pattern a line;
# blank lines and lines starting with "#" are ignored.  The lists describe
# runs as root; run otherwise, skips are reported but not held against the
# flavour.
#
# It ends with a summary of the flavour: a line
#   FLAVOUR: N run, N passed, N failed, N skipped in N s
# then, indented, each skipped test with the reasons its results stream gave
# ("tc-end: CASE, skipped, REASON"), and each failed test by name.  An
# unexpected skip counts as failed.  With VELKOR_SUMMARY set, the summary is
# appended to that file too (see test-summary.sh).
set -u
build=$1 flavour=$2; shift 2
list=$(cd "$(dirname "$0")" && pwd)/expected-skips/$flavour.txt
if [ ! -f "$list" ]; then
    echo "$0: no list of expected skips for flavour '$flavour' ($list)" >&2
    exit 2
fi

log=$(mktemp "${TMPDIR:-/tmp}/ctest-flavour.XXXXXX") || exit 1
trap 'rm -f "$log" "$log.status" "$log.summary"' EXIT
{ (cd "$build" && ctest --output-on-failure "$@"); echo $? >"$log.status"; } |
    tee "$log"
status=$(cat "$log.status")

# "The following tests did not run:" then "  12 - name (Skipped)".
skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
unexpected=
for t in $skipped; do
    expected=no
    while read -r pat; do
        case $pat in ''|'#'*) continue ;; esac
        case $t in $pat) expected=yes; break ;; esac
    done <"$list"
    [ $expected = yes ] || unexpected="$unexpected $t"
done
held=no
if [ -n "$unexpected" ]; then
    echo "flavour $flavour: skipped, but not listed in $list:"
    for t in $unexpected; do echo "    $t"; done
    if [ "$(id -u)" -eq 0 ]; then
        status=1
        held=yes
    else
        echo "(not running as root: the skips are reported, not held against it)"
    fi
fi

# The summary.  CTest's closing lines give the counts ("80% tests passed, 2
# tests failed out of 10", "Total Test time (real) = 1.06 sec") and the
# failed tests ("The following tests FAILED:", then "  3 - name (Failed)");
# the output of every test is in Testing/Temporary/LastTest.log.
total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
secs=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/\1/p' "$log" | tail -n 1)
failed=$(sed -n '/^The following tests FAILED:$/,/^$/s/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(.*\))$/\1 (\2)/p' "$log")
{
    if [ -z "$total" ]; then
        echo "$flavour: no test results (ctest ended with status $status)"
    else
        nskip=0 nfail=0
        for t in $skipped; do nskip=$((nskip + 1)); done
        [ -n "$failed" ] && nfail=$(printf '%s\n' "$failed" | wc -l)
        [ $held = yes ] && for t in $unexpected; do
            nskip=$((nskip - 1)) nfail=$((nfail + 1))
        done
        printf '%s: %d run, %d passed, %d failed, %d skipped in %.0f s\n' \
            "$flavour" "$total" $((total - nfail - nskip)) "$nfail" "$nskip" \
            "${secs:-0}"
        # Each skipped test's reasons, from its output in CTest's log.
        for t in $skipped; do
            why=$(awk -v t="$t" '
                /^[0-9]+\/[0-9]+ Test: / {
                    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
                    on = 0; next
                }
                /^Output:$/ { on = (name == t); next }
                /^<end of output>$/ { on = 0; next }
                on && /^tc-end: [^,]*, skipped/ {
                    sub(/^tc-end: /, ""); sub(/, skipped,? ?/, ": "); print
                }' "$build/Testing/Temporary/LastTest.log" 2>/dev/null)
            case " $unexpected " in
            *" $t "*) [ $held = yes ] && verdict="failed  $t (skipped, not listed in expected-skips/$flavour.txt)" || verdict="skipped $t" ;;
            *) verdict="skipped $t" ;;
            esac
            if [ -z "$why" ]; then
                echo "    $verdict: no reason given"
            else
                printf '%s\n' "$why" | while IFS= read -r w; do
                    echo "    $verdict: $w"
                done
            fi
        done
        [ -n "$failed" ] && printf '%s\n' "$failed" | sed 's/^/    failed  /'
    fi
} >"$log.summary"
echo
cat "$log.summary"
[ -n "${VELKOR_SUMMARY:-}" ] && cat "$log.summary" >>"$VELKOR_SUMMARY"
exit $status
