#!/bin/sh
# Measures the drivers' overhead per test case.
#   run.sh BUILD_DIR [N [RUNS]]
# Installs the build under a scratch prefix and builds the C and, when the
# C++ binding is installed, the C++ test program from it as users build
# theirs: "cc prog.c $(pkg-config --cflags --libs vup-c)" and
# "c++ prog.cpp $(pkg-config --cflags --libs vup-c++)" with the compilers'
# default flags (CC, CXX and CMAKE name other compilers and cmake).
# Runs N trivial test cases (default 1000) through the C test program and
# the C++ test program (each test case with a cleanup step), and a bare loop of the same N isolated runs (mkdtemp, fork,
# chdir, write a result file, wait, read it, remove).  Each is run RUNS
# times (default 5) and the best time counts.  Reports the C program's time
# as a ratio to the bare loop (target at most 1.15) and the C++ program's as a
# ratio to the C program (target at most 2), for the wall time and for the
# processor time of the whole process tree.  The exit status is not 0 only
# when a program fails; the targets are reported, not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [N [RUNS]]" >&2
    exit 2
fi
build=$1
src=$(cd "$(dirname "$0")" && pwd)
n=${2:-1000}
runs=${3:-5}
if [ "$n" -lt 1 ] || [ "$n" -gt 1000 ]; then
    echo "$0: N must be between 1 and 1000" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-overhead.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The installed tree and the two programs built from it.
"${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
    echo "$0: installing $build failed:" >&2
    tail -5 "$work/install.log" >&2
    exit 1
}
pc=$(find "$work/prefix" -name vup-c.pc)
[ -n "$pc" ] || { echo "$0: no vup-c.pc installed" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
dir=$work/bin
mkdir "$dir"
cp "$build/bench/tc-overhead/tc_overhead_bare" "$dir/"
# shellcheck disable=SC2046
"${CC:-cc}" "$src/tc_overhead_c.c" -o "$dir/tc_overhead_c" \
    $(pkg-config --cflags --libs vup-c)
have_cxx=false
if pkg-config --exists vup-c++; then
    # shellcheck disable=SC2046
    "${CXX:-c++}" "$src/tc_overhead_cxx.cpp" -o "$dir/tc_overhead_cxx" \
        $(pkg-config --cflags --libs vup-c++)
    have_cxx=true
fi

# Test-case names: none selects all 1000.
names=
if [ "$n" -lt 1000 ]; then
    names=$(awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "tc%04d ", i }')
fi

now() {
    date +%s.%N
}

# timed CMD...: runs CMD once and prints its wall time and the processor
# time (user and system) of CMD and all its children, in seconds.  The
# processor time hardly depends on the load of the machine; the wall time
# does.
timed() {
    t0=$(now)
    cpu=$(W=$work sh -c '"$@" >"$W/out" 2>"$W/err" || exit 1; times' sh "$@") ||
    {
        echo "$0: $1 failed:" >&2
        tail -5 "$work/err" >&2
        exit 1
    }
    t1=$(now)
    # The second line of times: user and system time of the children.
    echo "$cpu" | awk -v a="$t0" -v b="$t1" '
        function secs(t,   m) {
            m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t)
            return m * 60 + t
        }
        NR == 2 { printf "%.3f %.3f", b - a, secs($1) + secs($2) }'
}

# min A B: the smaller of two times (B may be empty).
min() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || a < b) print a; else print b }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# missed A B TARGET: "  MISSED" when the wall-time ratio A / B is above TARGET.
missed() {
    awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { if (b > 0 && a / b > t) printf "  MISSED" }'
}

# The three programs take turns in every round, so that a change of load on
# the machine hits all of them alike; the best time of each counts.
mkdir "$work/w"
bare= c= cxx= bare_cpu= c_cpu= cxx_cpu=
round=0
while [ $round -lt "$runs" ]; do
    t=$(timed "$dir/tc_overhead_bare" "$work/w" "$n") || exit 1
    bare=$(min "${t% *}" "$bare")
    bare_cpu=$(min "${t#* }" "$bare_cpu")
    # shellcheck disable=SC2086
    t=$(timed "$dir/tc_overhead_c" -s "$dir" -w "$work/w" $names) || exit 1
    c=$(min "${t% *}" "$c")
    c_cpu=$(min "${t#* }" "$c_cpu")
    if $have_cxx; then
        # shellcheck disable=SC2086
        t=$(timed "$dir/tc_overhead_cxx" -s "$dir" -w "$work/w" $names) ||
            exit 1
        cxx=$(min "${t% *}" "$cxx")
        cxx_cpu=$(min "${t#* }" "$cxx_cpu")
    fi
    round=$((round + 1))
done

echo "tc-overhead: $n test cases, best of $runs runs (wall time; processor time)"
printf '  %-18s %8s s %8s s\n' "bare loop" "$bare" "$bare_cpu"
printf '  %-18s %8s s %8s s   ratio to bare loop %s; %s (target <= 1.15)%s\n' \
    "C test program" "$c" "$c_cpu" "$(ratio "$c" "$bare")" \
    "$(ratio "$c_cpu" "$bare_cpu")" "$(missed "$c" "$bare" 1.15)"
if $have_cxx; then
    printf '  %-18s %8s s %8s s   ratio to C program %s; %s (target <= 2)%s\n' \
        "C++ test program" "$cxx" "$cxx_cpu" "$(ratio "$cxx" "$c")" \
        "$(ratio "$cxx_cpu" "$c_cpu")" "$(missed "$cxx" "$c" 2)"
else
    echo "  C++ test program: not built (the C++ binding is not installed)"
fi

# Every test case removed its directory.
if [ -n "$(ls -A "$work/w")" ]; then
    echo "$0: work directories were left behind" >&2
    exit 1
fi
