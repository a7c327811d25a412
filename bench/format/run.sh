#!/bin/sh
# Speed of vup-format by the size of its input, against fmt(1):
#   run.sh BUILD_DIR [MIB [RUNS [SEED]]]
# Makes a text of MIB mebibytes (default 16) of paragraphs of random words
# (awk's generator, seeded with SEED, default 1), and formats the whole text
# and its first eighth with "vup-format -r -t 'x: '" and with "fmt -w 30",
# both at 30 columns.  Each run is repeated RUNS times (default 3); the best
# processor time counts.  Reports vup-format's time per mebibyte and its
# ratio to fmt at both sizes, and how much that ratio grows from the small
# to the large text: about 1 when the time grows with the size as fmt's
# does (target at most 2); a formatter that copies its output again for
# every word grows it about eightfold.  The exit status is not 0 only when a
# program fails; the target is reported, not enforced.
set -eu

if [ $# -lt 1 ] || [ $# -gt 4 ]; then
    echo "usage: $0 BUILD_DIR [MIB [RUNS [SEED]]]" >&2
    exit 2
fi
build=$1
mib=${2:-16}
runs=${3:-3}
seed=${4:-1}
prog=$build/tools/vup-format
[ -x "$prog" ] || { echo "$0: $prog not built" >&2; exit 1; }
case $mib$runs$seed in
*[!0-9]*) echo "$0: MIB, RUNS and SEED are whole numbers" >&2; exit 2 ;;
esac
if [ "$mib" -lt 1 ] || [ "$mib" -gt 1024 ] || [ "$runs" -lt 1 ]; then
    echo "$0: MIB must be between 1 and 1024, RUNS at least 1" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/format-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

awk -v bytes=$((mib * 1048576)) -v seed="$seed" 'BEGIN {
    srand(seed)
    n = 0
    while (n < bytes) {
        words = 1 + int(rand() * 200)
        line = ""
        for (i = 0; i < words; i++) {
            len = 1 + int(rand() * 12)
            w = substr("abcdefghijklmnopqrstuvwxyz%", 1 + int(rand() * 16), len)
            line = line (i > 0 ? " " : "") w
        }
        print line
        n += length(line) + 1
    }
}' >"$work/large"
head -c $((mib * 131072)) "$work/large" >"$work/small"

# cpu CMD...: the processor time (user and system) of CMD and its children,
# in seconds, with the input on standard input.
cpu() {
    input=$1
    shift
    t=$(sh -c '"$@" <"$0" >/dev/null || exit 1; times' "$input" "$@") || {
        echo "$0: $1 failed" >&2
        exit 1
    }
    echo "$t" | awk '
        function secs(t,   m) {
            m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t)
            return m * 60 + t
        }
        NR == 2 { printf "%.3f", secs($1) + secs($2) }'
}

min() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || a < b) print a; else print b }'
}

# best INPUT CMD...: the best processor time of RUNS runs.
best() {
    b=
    r=0
    while [ $r -lt "$runs" ]; do
        b=$(min "$(cpu "$@")" "$b")
        r=$((r + 1))
    done
    echo "$b"
}

ratio() {
    # A time below the clock's resolution counts as one tick.
    awk -v a="$1" -v b="$2" 'BEGIN { if (b < 0.01) b = 0.01; if (a < 0.01) a = 0.01
                                     printf "%.2f", a / b }'
}

export COLUMNS=30
fs=$(best "$work/small" "$prog" -r -t 'x: ')
rs=$(best "$work/small" fmt -w 30)
fl=$(best "$work/large" "$prog" -r -t 'x: ')
rl=$(best "$work/large" fmt -w 30)

small=$(ratio "$fs" "$rs")
large=$(ratio "$fl" "$rl")
growth=$(ratio "$large" "$small")
echo "format: vup-format against fmt at 30 columns, best of $runs runs (processor time)"
printf '  %8s KiB   vup-format %7s s, fmt %7s s, ratio %s\n' \
    $((mib * 128)) "$fs" "$rs" "$small"
printf '  %8s KiB   vup-format %7s s, fmt %7s s, ratio %s\n' \
    $((mib * 1024)) "$fl" "$rl" "$large"
printf '  vup-format per MiB: %s s; growth of the ratio %s (target <= 2)%s\n' \
    "$(awk -v t="$fl" -v m="$mib" 'BEGIN { printf "%.3f", t / m }')" "$growth" \
    "$(awk -v g="$growth" 'BEGIN { if (g > 2) printf "  MISSED" }')"
