#!/bin/sh
# Measures the drivers' overhead per test case.
#   run.sh BUILD_DIR [N [RUNS]]
# Runs N trivial test cases (default 1000) through the C test program and,
# when it was built, through the C++ test program (each test case with a
# cleanup step), and a bare loop of the same N isolated runs (mkdtemp, fork,
# chdir, write a result file, wait, read it, remove).  Each is run RUNS
# times (default 3) and the best time counts.  Reports the C program's time
# as a ratio to the bare loop (target at most 1.3) and the C++ program's as a
# ratio to the C program (target at most 2).  The exit status is not 0 only
# when a program fails; the targets are reported, not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [N [RUNS]]" >&2
    exit 2
fi
dir=$1/bench/tc-overhead
n=${2:-1000}
runs=${3:-3}
if [ "$n" -lt 1 ] || [ "$n" -gt 1000 ]; then
    echo "$0: N must be between 1 and 1000" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-overhead.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Test-case names: none selects all 1000.
names=
if [ "$n" -lt 1000 ]; then
    names=$(awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "tc%04d ", i }')
fi

now() {
    date +%s.%N
}

# timed CMD...: runs CMD once and prints its wall time in seconds.
timed() {
    t0=$(now)
    if ! "$@" >"$work/out" 2>"$work/err"; then
        echo "$0: $1 failed:" >&2
        tail -5 "$work/err" >&2
        exit 1
    fi
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# min A B: the smaller of two times (B may be empty).
min() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || a < b) print a; else print b }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

have_cxx=false
[ -x "$dir/tc_overhead_cxx" ] && have_cxx=true

# The three programs take turns in every round, so that a change of load on
# the machine hits all of them alike; the best time of each counts.
mkdir "$work/w"
bare= c= cxx=
round=0
while [ $round -lt "$runs" ]; do
    t=$(timed "$dir/tc_overhead_bare" "$work/w" "$n") || exit 1
    bare=$(min "$t" "$bare")
    # shellcheck disable=SC2086
    t=$(timed "$dir/tc_overhead_c" -s "$dir" -w "$work/w" $names) || exit 1
    c=$(min "$t" "$c")
    if $have_cxx; then
        # shellcheck disable=SC2086
        t=$(timed "$dir/tc_overhead_cxx" -s "$dir" -w "$work/w" $names) ||
            exit 1
        cxx=$(min "$t" "$cxx")
    fi
    round=$((round + 1))
done

echo "tc-overhead: $n test cases, best of $runs runs"
printf '  %-18s %8s s\n' "bare loop" "$bare"
printf '  %-18s %8s s   ratio to bare loop %s (target <= 1.3)\n' \
    "C test program" "$c" "$(ratio "$c" "$bare")"
if $have_cxx; then
    printf '  %-18s %8s s   ratio to C program %s (target <= 2)\n' \
        "C++ test program" "$cxx" "$(ratio "$cxx" "$c")"
else
    echo "  C++ test program: not built"
fi

# Every test case removed its directory.
if [ -n "$(ls -A "$work/w")" ]; then
    echo "$0: work directories were left behind" >&2
    exit 1
fi
