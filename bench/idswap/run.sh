#!/bin/sh
# Speed of the id-mapping layer against the in-memory file system below it,
# both in one run of the kernel stand-in (see idswap_bench.c):
#   run.sh BUILD_DIR [idswap_bench options]
# Targets: stat of 10,000 files at most 1.3 times, reading 256 MiB at most
# 1.1 times the same work done directly below.  The targets are reported,
# not enforced; the exit status is not 0 only when a call fails.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [-f files] [-m mib] [-r runs] [-v vnodes]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
bench=$build/bench/idswap/idswap_bench
kmod=$build/modules/idswapfs/idswapfs.kmod
. "$(dirname "$0")/../lib.sh"
need_built "idswap_bench and idswapfs" "$bench" "$kmod"
exec "$bench" "$@" "$kmod"
