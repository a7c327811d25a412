#!/bin/sh
# Measures what VUP_CHECK_EQUAL costs the compiler.
#   run.sh BUILD_DIR [N [RUNS]]
# Installs the build under a scratch prefix and compiles, as users compile
# their test programs ("c++ -O0 -c prog.cpp $(pkg-config --cflags vup-c++)";
# CXX and CMAKE name another compiler and cmake), two generated programs of
# N checks each (default 400; a multiple of 5) in five ordinary forms: an
# int, a string against a literal, an element of a returned vector, a C
# string against a string, a sum.  One writes them as VUP_CHECK_EQUAL(a, b),
# the other as VUP_CHECK((a) == (b)).  Each is compiled RUNS times (default
# 3), taking turns, and the best counts.  Reports the compiler's
# processor time and peak memory and the object's size of the first as
# ratios to the second (target at most 1.3 for time and memory).  The exit status is
# not 0 only when a compilation fails; the targets are reported, not
# enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [N [RUNS]]" >&2
    exit 2
fi
build=$1
src=$(cd "$(dirname "$0")" && pwd)
n=${2:-400}
runs=${3:-3}
case $n in
    *[!0-9]* | '') echo "$0: N must be a number" >&2; exit 2 ;;
esac
if [ "$n" -lt 5 ] || [ "$n" -gt 5000 ] || [ $((n % 5)) -ne 0 ]; then
    echo "$0: N must be a multiple of 5 between 5 and 5000" >&2
    exit 2
fi
. "$src/../lib.sh"
need_progs "time" /usr/bin/time

work=$(mktemp -d "${TMPDIR:-/tmp}/check-equal-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
    echo "$0: installing $build failed:" >&2
    tail -5 "$work/install.log" >&2
    exit 1
}
pc=$(find "$work/prefix" -name vup-c++.pc)
[ -n "$pc" ] || { echo "$0: no vup-c++.pc installed" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
cflags=$(pkg-config --cflags vup-c++)

# gen MACRO: the program with its checks written through MACRO, which is
# "equal" or "plain"; ten checks to a test case.
gen() {
    awk -v n="$n" -v how="$1" '
    function check(a, b) {
        if (how == "equal")
            printf "    VUP_CHECK_EQUAL(%s, %s);\n", a, b
        else
            printf "    VUP_CHECK((%s) == (%s));\n", a, b
    }
    BEGIN {
        print "#include <string>"
        print "#include <vector>"
        print "#include <vup-c++.hpp>"
        print "static std::vector<int> nums() { return { 1, 2, 3 }; }"
        ntc = 0
        for (i = 0; i < n; i += 5) {
            if (i % 10 == 0) {
                if (i > 0)
                    print "}"
                printf "VUP_CXX_TC(t%d);\n", ntc
                printf "VUP_CXX_TC_HEAD(t%d) { set_md_var(\"descr\", \"t\"); }\n", ntc
                printf "VUP_CXX_TC_BODY(t%d)\n{\n", ntc
                print "    const int k = 3;"
                print "    const std::string s(\"text\");"
                print "    const char* p = s.c_str();"
                ntc++
            }
            check("k", i % 7 == 0 ? "3" : "k")
            check("s", "\"text\"")
            check("nums()[" (i % 3) "]", (i % 3) + 1)
            check("p", "s")
            check("k + " i, 3 + i)
        }
        print "}"
        print "VUP_CXX_TP_ADD_TCS(tcs)\n{"
        for (t = 0; t < ntc; t++)
            printf "    VUP_CXX_TP_ADD_TC(tcs, t%d);\n", t
        print "}"
    }' >"$work/$1.cpp"
}
gen equal
gen plain

# compile WHAT: compiles WHAT.cpp once; prints the compiler's processor
# time (user and system) in seconds, which hardly depends on the load of
# the machine, and its peak memory in kilobytes.
compile() {
    # shellcheck disable=SC2086
    /usr/bin/time -f "%U %S %M" -o "$work/$1.time" \
        "${CXX:-c++}" -O0 -c "$work/$1.cpp" -o "$work/$1.o" $cflags \
        2>"$work/$1.err" || {
        echo "$0: compiling the $1 checks failed:" >&2
        tail -5 "$work/$1.err" >&2
        exit 1
    }
    tail -1 "$work/$1.time" | awk '{ printf "%.2f %s\n", $1 + $2, $3 }'
}

min() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || a + 0 < b + 0) print a; else print b }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

missed() {
    awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { if (b > 0 && a / b > t) printf "  MISSED" }'
}

eq_t= eq_m= pl_t= pl_m=
round=0
while [ $round -lt "$runs" ]; do
    r=$(compile plain) || exit 1
    pl_t=$(min "${r% *}" "$pl_t")
    pl_m=$(min "${r#* }" "$pl_m")
    r=$(compile equal) || exit 1
    eq_t=$(min "${r% *}" "$eq_t")
    eq_m=$(min "${r#* }" "$eq_m")
    round=$((round + 1))
done
eq_s=$(wc -c <"$work/equal.o")
pl_s=$(wc -c <"$work/plain.o")

echo "check-equal-cost: $n checks at -O0, best of $runs compilations"
printf '  %-22s %8s s %10s kB %10s B\n' "VUP_CHECK((a) == (b))" \
    "$pl_t" "$pl_m" "$pl_s"
printf '  %-22s %8s s %10s kB %10s B\n' "VUP_CHECK_EQUAL(a, b)" \
    "$eq_t" "$eq_m" "$eq_s"
printf '  ratio: time %s%s, memory %s%s (targets <= 1.3), object %s\n' \
    "$(ratio "$eq_t" "$pl_t")" "$(missed "$eq_t" "$pl_t" 1.3)" \
    "$(ratio "$eq_m" "$pl_m")" "$(missed "$eq_m" "$pl_m" 1.3)" \
    "$(ratio "$eq_s" "$pl_s")"
