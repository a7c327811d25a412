#!/bin/sh
# Configures the fixture project once for each case and checks the outcome.
#   check.sh CMAKE FIXTURE_DIR VELKOR_CMAKE_DIR
set -u
cmake=$1 fixture=$2 helpers=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-timeouts.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}
configure() {
    "$cmake" -S "$fixture" -B "$work/$1" -DVELKOR_CMAKE_DIR="$helpers" -DCASE="$1" \
        >"$work/$1.out" 2>&1
}

# Every test with a timeout: it is multiplied by the scale.
configure ok || fail "ok: not configured: $(cat "$work/ok.out")"
grep -q 'timed.*TIMEOUT "21"' "$work/ok/sub/CTestTestfile.cmake" ||
    fail "ok: TIMEOUT 7 not scaled to 21: $(cat "$work/ok/sub/CTestTestfile.cmake")"

# A test program's TIMEOUT that does not hold the time-outs its test cases
# declare (all of them, or those it names): refused, named with the sum.
if configure short; then fail "short: configured"; fi
for want in '^ *tp.short (.*TIMEOUT 80, *$' '^ *its test cases declare 81 s (slow=40, slower=30, cxx_one=5, cxx_two=6)' \
            '^ *tp.one (.*TIMEOUT 60, *$' '^ *its test cases declare 70 s (slow=40, slower=30)'; do
    grep -q "$want" "$work/short.out" || fail "short: no '$want' in: $(cat "$work/short.out")"
done
if grep -q 'tp\.\(all\|slow\|cxx\|raised\) (' "$work/short.out"; then
    fail "short: names a test whose TIMEOUT holds its cases': $(cat "$work/short.out")"
fi

# A test without one, or with a fraction of seconds: refused, named.
for c in missing fraction; do
    if configure $c; then fail "$c: configured"; fi
    case $c in
    missing) want='^ *untimed (' ;;
    fraction) want='^ *fraction (.*TIMEOUT "1.5"' ;;
    esac
    grep -q "$want" "$work/$c.out" || fail "$c: not named: $(cat "$work/$c.out")"
    if grep -q '^ *\(timed\|tp\.[a-z]*\) (' "$work/$c.out"; then fail "$c: names a test with a timeout"; fi
done
echo ok
