#!/bin/sh
# Runs the whole suite of one build flavour and fails when a test is skipped
# that the flavour does not expect to skip.
#   ctest-flavour.sh BUILD_DIR FLAVOUR [CTEST_ARG ...]
# The tests that FLAVOUR may skip are listed in expected-skips/FLAVOUR.txt
# beside this script: one CTest test name or shell glob pattern a line;
# blank lines and lines starting with "#" are ignored.  The lists describe
# runs as root; run otherwise, skips are reported but not held against the
# flavour.
set -u
build=$1 flavour=$2; shift 2
list=$(cd "$(dirname "$0")" && pwd)/expected-skips/$flavour.txt
if [ ! -f "$list" ]; then
    echo "$0: no list of expected skips for flavour '$flavour' ($list)" >&2
    exit 2
fi

log=$(mktemp "${TMPDIR:-/tmp}/ctest-flavour.XXXXXX") || exit 1
trap 'rm -f "$log" "$log.status"' EXIT
{ (cd "$build" && ctest --output-on-failure "$@"); echo $? >"$log.status"; } |
    tee "$log"
status=$(cat "$log.status")

# "The following tests did not run:" then "  12 - name (Skipped)".
unexpected=
for t in $(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log"); do
    expected=no
    while read -r pat; do
        case $pat in ''|'#'*) continue ;; esac
        case $t in $pat) expected=yes; break ;; esac
    done <"$list"
    [ $expected = yes ] || unexpected="$unexpected $t"
done
if [ -n "$unexpected" ]; then
    echo "flavour $flavour: skipped, but not listed in $list:"
    for t in $unexpected; do echo "    $t"; done
    if [ "$(id -u)" -eq 0 ]; then
        status=1
    else
        echo "(not running as root: the skips are reported, not held against it)"
    fi
fi
exit $status
