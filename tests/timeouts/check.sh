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

# A test without one, or with a fraction of seconds: refused, named.
for c in missing fraction; do
    if configure $c; then fail "$c: configured"; fi
    case $c in
    missing) want='^ *untimed (' ;;
    fraction) want='^ *fraction (.*TIMEOUT "1.5"' ;;
    esac
    grep -q "$want" "$work/$c.out" || fail "$c: not named: $(cat "$work/$c.out")"
    if grep -q '^ *timed (' "$work/$c.out"; then fail "$c: names a test with a timeout"; fi
done
echo ok
