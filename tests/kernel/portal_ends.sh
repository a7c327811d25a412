#!/bin/sh
# Runs vkfs with a portal server that ends at once, many times over in a
# few parallel loops (the machine busy, so that the server ends at any
# moment of vkfs's start): every run must fail its open saying that the
# server has ended and remove its socket.  A run that hangs is killed after
# a minute and reported.
#   portal_ends.sh VKFS PORTAL_KMOD RUNS [LOOPS]
set -u
vkfs=$1 kmod=$2 runs=$3 loops=${4:-4}

loop() {
    mkdir "w$1" && cd "w$1" || exit 1
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        case $((i % 2)) in 0) server="exit 3" ;; *) server=false ;; esac
        st=0
        timeout -s KILL 60 "$vkfs" -m "$kmod" -t portal -o "server=$server" \
            s.sock cat key >out 2>err || st=$?
        err=$(cat err)
        if [ "$st" != 1 ] || [ -e s.sock ] ||
           [ "$err" != "vkfs: cat: key: the portal server has ended" ]; then
            [ "$st" = 137 ] && err="killed after a minute: it hung${err:+; }$err"
            [ -e s.sock ] && err="its socket is left behind${err:+; }$err"
            echo "loop $1, run $i of $runs (server=$server): status $st: $err"
            exit 1
        fi
    done
}

n=0 pids=
while [ "$n" -lt "$loops" ]; do
    n=$((n + 1))
    loop "$n" &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
exit $status
