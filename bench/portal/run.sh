#!/bin/sh
# Speed of opens through the portal module against the same exchange made
# directly between two host processes over a local socket, in one run.
#   run.sh BUILD_DIR [OPENS [RUNS]]
# Prints both times (best of RUNS, default 5, of OPENS, default 1000) and
# their ratio; the target, at most 1.5, is reported, not enforced.
set -eu
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD_DIR [OPENS [RUNS]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
bench=$build/bench/portal/portal_bench
kmod=$build/modules/portal/portal.kmod
. "$(dirname "$0")/../lib.sh"
need_built "portal_bench and portal" "$bench" "$kmod"
exec "$bench" "$kmod" "${2:-1000}" "${3:-5}"
