#!/bin/bash
# Speed of the installer against GNU install, as ratios measured in one run:
#  (a) 1000 small files, one invocation each   (target: at most 1.1)
#  (b) one 1 GiB file with -h sha1 -M log, against GNU install followed by
#      sha1sum of the installed file         (target: at most 0.7)
# Usage: bench/deploy/run.sh BUILDDIR [SCRATCHDIR]
# Each side runs ROUNDS times (default 3), alternating with the other; the
# best round counts.  FILES (default 1000) and MIB (default 1024) scale the
# two measurements down for a quick run; the targets hold for the defaults.  Both the elapsed time and the processor time (user and
# system, of all children) are reported: on a busy machine the second is the
# steadier figure.
set -eu

builddir=${1:?usage: $0 BUILDDIR [SCRATCHDIR]}
deploy=$(cd "$builddir" && pwd)/deploy/deploy
[ -x "$deploy" ] || { echo "no deploy program in $builddir/deploy" >&2; exit 1; }
install=/usr/bin/install
rounds=${ROUNDS:-3}
files=${FILES:-1000}
mib=${MIB:-1024}

scratch=$(mktemp -d "${2:-/tmp}/deploy-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

now() { date +%s.%N; }

# Seconds of a "XmY.Zs" text of `times'.
seconds() { awk -v t="$1" 'BEGIN { split(t, p, "m"); sub("s", "", p[2]); print p[1] * 60 + p[2] }'; }

# Runs a command in a subshell and prints "elapsed processor" in seconds.
measure() {
    (
        t0=$(now)
        "$@"
        t1=$(now)
        times > times.out
        set -- $(tail -n 1 times.out)
        awk -v a="$t0" -v b="$t1" -v u="$(seconds "$1")" -v s="$(seconds "$2")" \
            'BEGIN { printf "%.6f %.6f\n", b - a, u + s }'
    )
}

# Keeps the smaller of each pair: "best_wall best_cpu" "new_wall new_cpu".
best() {
    awk -v o="$1" -v n="$2" 'BEGIN {
        split(o, a, " "); split(n, b, " ");
        printf "%.6f %.6f\n", (b[1] < a[1]) ? b[1] : a[1], (b[2] < a[2]) ? b[2] : a[2] }'
}

report() {
    awk -v what="$1" -v d="$2" -v i="$3" -v base="$4" -v target="$5" 'BEGIN {
        split(d, x, " "); split(i, y, " ");
        printf "%s: deploy %.3f s (cpu %.3f s), %s %.3f s (cpu %.3f s), ratio %.3f (cpu %.3f), target <= %s%s\n",
            what, x[1], x[2], base, y[1], y[2], x[1] / y[1], x[2] / y[2], target,
            (x[1] / y[1] > target + 0) ? "  MISSED" : "" }'
}

# (a) small files
mkdir src
for i in $(seq "$files"); do head -c $((512 + i)) /dev/urandom > src/f$i; done

small_deploy() { for i in $(seq "$files"); do "$deploy" -m 0644 src/f$i out/f$i; done; }
small_install() { for i in $(seq "$files"); do "$install" -m 0644 src/f$i out/f$i; done; }

a_deploy="1e9 1e9" a_install="1e9 1e9"
for _ in $(seq "$rounds"); do
    rm -rf out; mkdir out; sync
    a_deploy=$(best "$a_deploy" "$(measure small_deploy)")
    rm -rf out; mkdir out; sync
    a_install=$(best "$a_install" "$(measure small_install)")
done
rm -rf out src

# (b) one large file, digested while it is copied
head -c $((mib * 1024 * 1024)) /dev/urandom > big
cat big > /dev/null

big_deploy() { "$deploy" -h sha1 -M log big out; }
big_install() { "$install" big out && sha1sum out > sum; }

b_deploy="1e9 1e9" b_install="1e9 1e9"
for _ in $(seq "$rounds"); do
    rm -f out log; sync
    b_deploy=$(best "$b_deploy" "$(measure big_deploy)")
    rm -f out sum; sync
    b_install=$(best "$b_install" "$(measure big_install)")
done

# Both sides must agree on the digest.
logged=$(sed -n 's/.* sha1=\([0-9a-f]*\).*/\1/p' log)
summed=$(cut -d' ' -f1 sum)
[ "$logged" = "$summed" ] || { echo "digests differ: $logged $summed" >&2; exit 1; }

report "(a) $files small files" "$a_deploy" "$a_install" "install" 1.1
report "(b) $mib MiB with sha1" "$b_deploy" "$b_install" "install+sha1sum" 0.7
