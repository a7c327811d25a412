#!/bin/bash
# Speed of the installer against GNU install, as ratios measured in one run:
#  (a) 1000 small files, one invocation each   (target: at most 1.1)
#  (b) one 1 GiB file with -h sha1 -M log, against GNU install followed by
#      sha1sum of the installed file         (target: at most 0.85)
# Usage: bench/deploy/run.sh BUILDDIR [SCRATCHDIR]
# Each side is timed ROUNDS times (default 3), alternating; the best counts.
set -eu

builddir=${1:?usage: $0 BUILDDIR [SCRATCHDIR]}
deploy=$(cd "$builddir" && pwd)/deploy/deploy
[ -x "$deploy" ] || { echo "no deploy program in $builddir/deploy" >&2; exit 1; }
install=/usr/bin/install
rounds=${ROUNDS:-3}

scratch=$(mktemp -d "${2:-/tmp}/deploy-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

# Runs a command several times and prints the best time in seconds.
# $1 is a preparation command run before every round (not timed).
best_of() {
    local prep=$1; shift
    local best=999999 t0 t1
    for _ in $(seq "$rounds"); do
        eval "$prep"
        sync
        t0=$(now); "$@"; t1=$(now)
        best=$(min "$best" "$(elapsed "$t0" "$t1")")
    done
    echo "$best"
}

# (a) small files
mkdir src
for i in $(seq 1000); do head -c $((512 + i)) /dev/urandom > src/f$i; done

small_deploy() { for i in $(seq 1000); do "$deploy" -m 0644 src/f$i out/f$i; done; }
small_install() { for i in $(seq 1000); do "$install" -m 0644 src/f$i out/f$i; done; }

a_deploy=999999 a_install=999999
for _ in $(seq "$rounds"); do
    a_deploy=$(min "$a_deploy" "$(rounds=1 best_of 'rm -rf out; mkdir out' small_deploy)")
    a_install=$(min "$a_install" "$(rounds=1 best_of 'rm -rf out; mkdir out' small_install)")
done
rm -rf out src

# (b) one large file, digested while it is copied
head -c $((1024 * 1024 * 1024)) /dev/urandom > big
cat big > /dev/null

big_deploy() { "$deploy" -h sha1 -M log big out; }
big_install() { "$install" big out && sha1sum out > sum; }

b_deploy=999999 b_install=999999
for _ in $(seq "$rounds"); do
    b_deploy=$(min "$b_deploy" "$(rounds=1 best_of 'rm -f out log' big_deploy)")
    b_install=$(min "$b_install" "$(rounds=1 best_of 'rm -f out sum' big_install)")
done

# Both sides must agree on the digest.
rm -f out log sum
big_deploy
big_install
logged=$(sed -n 's/.* sha1=\([0-9a-f]*\).*/\1/p' log)
summed=$(cut -d' ' -f1 sum)
[ "$logged" = "$summed" ] || { echo "digests differ: $logged $summed" >&2; exit 1; }

printf '(a) 1000 small files: deploy %.3f s, install %.3f s, ratio %s (target <= 1.1)\n' \
    "$a_deploy" "$a_install" "$(ratio "$a_deploy" "$a_install")"
printf '(b) 1 GiB with sha1:  deploy %.3f s, install+sha1sum %.3f s, ratio %s (target <= 0.85)\n' \
    "$b_deploy" "$b_install" "$(ratio "$b_deploy" "$b_install")"
