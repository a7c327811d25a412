#!/bin/sh
# Measures what VUP_CHECK_EQUAL costs the compiler.
#   run.sh BUILD_DIR [N [RUNS]]
# Installs the build under a scratch prefix and compiles, as users compile
# their test programs ("c++ -std=c++17 -O0 -c prog.cpp $(pkg-config
# --cflags vup-c++)"; CXX names another compiler, such as clang++, CXXSTD
# another standard and CMAKE another cmake), three suites of N checks each
# (default 400; a multiple of 5), each in five ordinary forms:
#   mixed  an int, a string against a literal, an element of a returned
#          vector, a C string against a string, a sum;
#   enums  unscoped enumerations, with and without `<<', and enum classes;
#   user   types of the test file with their own `!=' and `<<'.
# Each suite is written once as VUP_CHECK_EQUAL(a, b) and once as
# VUP_CHECK((a) == (b)); each program is compiled RUNS times (default 3),
# taking turns, and the best counts.  Reports, for each suite, the
# compiler's processor time and peak memory and the object's size of the
# first as ratios to the second (targets: at most 1.3 for time and memory
# of built-in operands, mixed and enums; at most 2.4 for user types).  The
# exit status is not 0 only when a compilation fails; the targets are
# reported, not enforced.
# With REF set to a revision of this source tree (a commit, a tag), the
# VUP_CHECK_EQUAL programs are compiled a third time, in the same turns,
# against that revision's vup-c++ headers, and their ratios to the plain
# checks are reported beside today's, marked "(today dearer)" where
# today's checks cost more.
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

ref=${REF:-}
if [ -n "$ref" ]; then
    mkdir "$work/ref"
    git -C "$src/../.." archive "$ref" vup-c++/include 2>"$work/ref.log" |
        tar -x -C "$work/ref" 2>>"$work/ref.log" &&
        [ -d "$work/ref/vup-c++/include" ] || {
        echo "$0: cannot take the headers of revision $ref:" >&2
        tail -5 "$work/ref.log" >&2
        exit 1
    }
fi

# gen SUITE MACRO: the suite's program with its checks written through
# MACRO, which is "equal" or "plain"; ten checks to a test case.
gen() {
    awk -v n="$n" -v suite="$1" -v how="$2" '
    function check(a, b) {
        if (how == "equal")
            printf "    VUP_CHECK_EQUAL(%s, %s);\n", a, b
        else
            printf "    VUP_CHECK((%s) == (%s));\n", a, b
    }
    function locals() {
        if (suite == "mixed") {
            print "    const int k = 3;"
            print "    const std::string s(\"text\");"
            print "    const char* p = s.c_str();"
        } else if (suite == "enums") {
            print "    const colour c = green;"
            print "    const mode m = mode::on;"
            print "    const kind t = kind::tree;"
            print "    const shade h = dark;"
        } else {
            print "    const point pt(1, 2);"
            print "    const money cash(5);"
            print "    const label l{ \"name\" };"
        }
    }
    function checks(i) {
        if (suite == "mixed") {
            check("k", i % 7 == 0 ? "3" : "k")
            check("s", "\"text\"")
            check("nums()[" (i % 3) "]", (i % 3) + 1)
            check("p", "s")
            check("k + " i, 3 + i)
        } else if (suite == "enums") {
            check("c", i % 2 == 0 ? "green" : "c")
            check("m", "mode::on")
            check("t", "kind::tree")
            check("h", "dark")
            check("current_mode(" i ")", "mode::on")
        } else {
            check("pt", "point(1, 2)")
            check("cash", "money(5)")
            check("l", "label{ \"name\" }")
            check("nums()", "std::vector<int>({ 1, 2, 3 })")
            check("point(" i ", 2)", "point(" i ", 2)")
        }
    }
    BEGIN {
        print "#include <ostream>"
        print "#include <string>"
        print "#include <vector>"
        print "#include <vup-c++.hpp>"
        print "static std::vector<int> nums() { return { 1, 2, 3 }; }"
        if (suite == "enums") {
            print "enum colour { red, green };"
            print "enum class mode { off, on };"
            print "std::ostream& operator<<(std::ostream& os, mode m)"
            print "{ return os << (m == mode::on ? \"on\" : \"off\"); }"
            print "static mode current_mode(int i) { return i >= 0 ? mode::on : mode::off; }"
            print "namespace garden {"
            print "enum class kind { bush, tree };"
            print "std::ostream& operator<<(std::ostream& os, kind k)"
            print "{ return os << (k == kind::tree ? \"tree\" : \"bush\"); }"
            print "enum shade { light, dark };"
            print "std::ostream& operator<<(std::ostream& os, shade s)"
            print "{ return os << (s == dark ? \"dark\" : \"light\"); }"
            print "}"
            print "using garden::kind; using garden::shade; using garden::dark;"
        } else if (suite == "user") {
            print "struct point {"
            print "    int x, y;"
            print "    point(int x0, int y0) : x(x0), y(y0) {}"
            print "    bool operator==(const point& o) const { return x == o.x && y == o.y; }"
            print "    bool operator!=(const point& o) const { return !(*this == o); }"
            print "};"
            print "static std::ostream& operator<<(std::ostream& os, const point& p)"
            print "{ return os << p.x << \",\" << p.y; }"
            print "namespace bank {"
            print "class money {"
            print "    long m_cents;"
            print "public:"
            print "    explicit money(long c) : m_cents(c) {}"
            print "    friend bool operator==(const money& a, const money& b) { return a.m_cents == b.m_cents; }"
            print "    friend bool operator!=(const money& a, const money& b) { return !(a == b); }"
            print "    friend std::ostream& operator<<(std::ostream& os, const money& m) { return os << m.m_cents; }"
            print "};"
            print "}"
            print "using bank::money;"
            print "struct label { std::string text; };"
            print "static bool operator==(const label& a, const label& b) { return a.text == b.text; }"
            print "static bool operator!=(const label& a, const label& b) { return a.text != b.text; }"
            print "static std::ostream& operator<<(std::ostream& os, const label& l) { return os << l.text; }"
            print "static std::ostream& operator<<(std::ostream& os, const std::vector<int>& v)"
            print "{ for (int e : v) os << e << \" \"; return os; }"
        }
        ntc = 0
        for (i = 0; i < n; i += 5) {
            if (i % 10 == 0) {
                if (i > 0)
                    print "}"
                printf "VUP_CXX_TC(t%d);\n", ntc
                printf "VUP_CXX_TC_HEAD(t%d) { set_md_var(\"descr\", \"t\"); }\n", ntc
                printf "VUP_CXX_TC_BODY(t%d)\n{\n", ntc
                locals()
                ntc++
            }
            checks(i)
        }
        print "}"
        print "VUP_CXX_TP_ADD_TCS(tcs)\n{"
        for (t = 0; t < ntc; t++)
            printf "    VUP_CXX_TP_ADD_TC(tcs, t%d);\n", t
        print "}"
    }' >"$work/$1-$2.cpp"
}

# compile WHAT [FLAG]: compiles WHAT.cpp once, with FLAG before the
# installed headers' flags; prints the compiler's processor time (user and
# system) in seconds, which hardly depends on the load of the machine, and
# its peak memory in kilobytes.
compile() {
    # shellcheck disable=SC2086
    /usr/bin/time -f "%U %S %M" -o "$work/$1.time" \
        "${CXX:-c++}" -std="${CXXSTD:-c++17}" -O0 -c "$work/$1.cpp" \
        -o "$work/$1.o" ${2:-} $cflags 2>"$work/$1.err" || {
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

# dearer TODAY THEN: marks a cost of today's checks above that at REF.
dearer() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a > b) printf " (today dearer)" }'
}

echo "check-equal-cost: ${CXX:-c++} -std=${CXXSTD:-c++17}, $n checks at -O0, best of $runs compilations"
for suite in mixed enums user; do
    gen "$suite" equal
    gen "$suite" plain
    [ -z "$ref" ] || cp "$work/$suite-equal.cpp" "$work/$suite-ref.cpp"
    eq_t= eq_m= pl_t= pl_m= rf_t= rf_m=
    round=0
    while [ $round -lt "$runs" ]; do
        r=$(compile "$suite-plain") || exit 1
        pl_t=$(min "${r% *}" "$pl_t")
        pl_m=$(min "${r#* }" "$pl_m")
        r=$(compile "$suite-equal") || exit 1
        eq_t=$(min "${r% *}" "$eq_t")
        eq_m=$(min "${r#* }" "$eq_m")
        if [ -n "$ref" ]; then
            r=$(compile "$suite-ref" "-I$work/ref/vup-c++/include") || exit 1
            rf_t=$(min "${r% *}" "$rf_t")
            rf_m=$(min "${r#* }" "$rf_m")
        fi
        round=$((round + 1))
    done
    eq_s=$(wc -c <"$work/$suite-equal.o")
    pl_s=$(wc -c <"$work/$suite-plain.o")
    target=1.3
    [ "$suite" = user ] && target=2.4
    echo "  $suite:"
    printf '    %-22s %8s s %10s kB %10s B\n' "VUP_CHECK((a) == (b))" \
        "$pl_t" "$pl_m" "$pl_s"
    printf '    %-22s %8s s %10s kB %10s B\n' "VUP_CHECK_EQUAL(a, b)" \
        "$eq_t" "$eq_m" "$eq_s"
    printf '    ratio: time %s%s, memory %s%s (targets <= %s), object %s\n' \
        "$(ratio "$eq_t" "$pl_t")" "$(missed "$eq_t" "$pl_t" $target)" \
        "$(ratio "$eq_m" "$pl_m")" "$(missed "$eq_m" "$pl_m" $target)" \
        "$target" "$(ratio "$eq_s" "$pl_s")"
    if [ -n "$ref" ]; then
        rf_s=$(wc -c <"$work/$suite-ref.o")
        printf '    %-22s %8s s %10s kB %10s B\n' "the same at $ref" \
            "$rf_t" "$rf_m" "$rf_s"
        printf '    ratio at %s: time %s%s, memory %s%s, object %s\n' "$ref" \
            "$(ratio "$rf_t" "$pl_t")" "$(dearer "$eq_t" "$rf_t")" \
            "$(ratio "$rf_m" "$pl_m")" "$(dearer "$eq_m" "$rf_m")" \
            "$(ratio "$rf_s" "$pl_s")"
    fi
done
