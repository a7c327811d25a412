#!/bin/sh
# VUP_CHECK_EQUAL with operands that `!=' cannot compare does not compile,
# and the compiler's message names both operand types and leads to the
# line of the check.
#   incomparable.sh INCLUDE_DIR... -- COMPILER...
# Each compiler (for each C++ standard it takes of 17, 20 and 2b, or of
# those in $INCOMPARABLE_STD) first compiles the correct checks, then each
# incomparable one alone; a compiler that has -Wclass-varargs (clang++) with
# it as well.
set -u

incs=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    incs="$incs -I$1"
    shift
done
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
    echo "usage: $0 INCLUDE_DIR... -- COMPILER..." >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/incomparable.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The case number CASE selects one check; 0 selects only correct ones.
cat >"$work/check.cpp" <<'END'
#include <string>
#include <vup-c++.hpp>
namespace {
struct plain_old { int v; };
enum class mode { off, on };
void first() {}
}
VUP_CXX_TC(t);
VUP_CXX_TC_HEAD(t) { set_md_var("descr", "t"); }
VUP_CXX_TC_BODY(t)
{
    int* p = nullptr;
    std::string s;
    const plain_old o{ 1 };
    VUP_CHECK_EQUAL(p, 0);
    VUP_CHECK_EQUAL(s, "");
    VUP_CHECK_EQUAL(o.v, 1);
    void (*fp)() = first;
    void (&fr)() = first;
    VUP_CHECK_EQUAL(fp, first);
    VUP_CHECK_EQUAL(fr, fp);
    VUP_CHECK_EQUAL(mode::on, mode::on);
#if CASE == 1
    VUP_CHECK_EQUAL(p, 1);
#elif CASE == 2
    VUP_CHECK_EQUAL(s, 5);
#elif CASE == 3
    VUP_CHECK_EQUAL(o, 1);
#elif CASE == 4
    VUP_CHECK_EQUAL(2, p);
#endif
}
VUP_CXX_TP_ADD_TCS(tcs) { VUP_CXX_TP_ADD_TC(tcs, t); }
END
line_of() {
    grep -n "^#if CASE == $1\$\|^#elif CASE == $1\$" "$work/check.cpp" |
        awk -F: '{ print $1 + 1 }'
}

# The types as each compiler spells them, as an extended expression.
types() {
    case $1 in
    1) echo 'int ?\*, int' ;;
    2) echo 'std::(__cxx11::)?basic_string<char>, int' ;;
    3) echo '(const )?[{(]?anonymous( namespace)?[})]?::plain_old( const)?, int' ;;
    4) echo 'int, int ?\*' ;;
    esac
}

status=0
for cxx in "$@"; do
    extra=
    if echo 'int main() {}' >"$work/probe.cpp" &&
       "$cxx" -Werror -Wclass-varargs -fsyntax-only "$work/probe.cpp" \
           >/dev/null 2>&1; then
        extra=-Wclass-varargs
    fi
    for std in ${INCOMPARABLE_STD:-17 20 2b}; do
        if ! echo 'int main() {}' >"$work/probe.cpp" ||
           ! "$cxx" -std=c++$std -c "$work/probe.cpp" -o "$work/probe.o" \
               >/dev/null 2>&1; then
            continue
        fi
        flags="-std=c++$std -Wall -Wextra -Werror -fsyntax-only
               -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 $incs"
        flags="$flags $extra"
        # shellcheck disable=SC2086
        if ! "$cxx" $flags -DCASE=0 "$work/check.cpp" >"$work/out" 2>&1; then
            echo "FAIL: $cxx -std=c++$std: the correct checks do not compile:"
            head -20 "$work/out"
            status=1
            continue
        fi
        for c in 1 2 3 4; do
            # shellcheck disable=SC2086
            if "$cxx" $flags -DCASE=$c "$work/check.cpp" >"$work/out" 2>&1
            then
                echo "FAIL: $cxx -std=c++$std case $c compiled"
                status=1
                continue
            fi
            want="operands_cannot_be_compared<$(types $c)>"
            if ! grep -Eq "$want" "$work/out"; then
                echo "FAIL: $cxx -std=c++$std case $c: no $want in:"
                head -30 "$work/out"
                status=1
            elif ! grep -q "check\.cpp:$(line_of $c):" "$work/out"; then
                echo "FAIL: $cxx -std=c++$std case $c: line $(line_of $c) not named in:"
                head -30 "$work/out"
                status=1
            else
                echo "ok: $cxx -std=c++$std case $c ($(wc -l <"$work/out") lines)"
            fi
        done
    done
done
exit $status
