#!/bin/sh
# vkfs with the portal type: the socket file it makes.  A signal that ends
# vkfs (SIGHUP, SIGINT, SIGTERM) while its open waits for a server that
# never answers removes the socket and ends the server with what it
# started; a socket file that nobody listens on is replaced, while anything
# else at the path stays and the run fails; a reader that goes (SIGPIPE)
# fails the command and the socket is removed.
#   vkfs_portal_socket.sh VKFS PT_DOORWAY_SERVER
set -u
vkfs=$1 server=$2
work=$(mktemp -d /tmp/vkfs-psock.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
# Waits for a file to have contents while process $2 runs: false when it
# ended first.  Only the test's own timeout bounds the wait, so that a
# loaded machine slows it down without failing it.
await() {
    while [ ! -s "$1" ]; do
        kill -0 "$2" 2>/dev/null || [ -s "$1" ] || return 1
        sleep 0.05
    done
}
# Waits for process $1 to be gone (not a child of this shell), however
# long; after a while it says what it waits for ($2), so that a run ended by
# its timeout names the process that stayed.
gone() {
    n=0
    while kill -0 "$1" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" != 400 ] || echo "still waiting for $2 ($1) to end" >&2
        sleep 0.05
    done
}
printf 'portal text\n' > f
printf 'file/ file file/\n' > c.conf

# The server never answers and has started a child; the background run
# gets SIGINT back (a shell's background jobs start with it ignored).
for sig in HUP:129 INT:130 TERM:143; do
    name=${sig%:*} want=${sig#*:}
    rm -f s.sock spid cpid
    env --default-signal=INT "$vkfs" -t portal \
        -o 'server=sleep 3600 & echo $! > cpid; echo $$ > spid; wait' \
        s.sock cat key > out 2> err &
    pid=$!
    if ! await cpid "$pid" || ! await spid "$pid"; then
        fail "SIG$name: the server did not start"
        kill -KILL "$pid"
        continue
    fi
    # Mostly into its open by now; a signal before the open has the same
    # outcome (no command is run), so the checks hold either way.
    sleep 0.2
    kill "-$name" "$pid"
    wait "$pid" 2>/dev/null
    st=$?
    [ "$st" = "$want" ] || fail "SIG$name: status $st, not $want: $(cat err)"
    [ ! -e s.sock ] || fail "SIG$name: the socket file is left behind"
    gone "$(cat spid)" "SIG$name: the server"
    gone "$(cat cpid)" "SIG$name: the server's child"
done

# A run killed hard leaves its socket file; once its server is gone too,
# nobody listens on it.
stale() {
    rm -f spid
    "$vkfs" -t portal -o 'server=echo $$ > spid; exec sleep 3600' "$1" cat key \
        > /dev/null 2>&1 &
    pid=$!
    await spid "$pid" || fail "the server making $1 did not start"
    kill -KILL "$pid"
    kill "$(cat spid)"
    wait "$pid" 2>/dev/null
    gone "$(cat spid)" "the server making $1"
    [ -S "$1" ] || fail "no socket file $1 was left to try with"
}

# What is at the path before the run; whether the run works; what is at
# the path (and at the link's target) afterwards.
mkdir d
stale d/s.sock
stale old.sock
ln -s old.sock l.sock
printf 'keep\n' > r.sock
rm -f spid
"$vkfs" -t portal -o 'server=echo $$ > spid; exec sleep 3600' live.sock cat key \
    > /dev/null 2>&1 &
live=$!
# its server starts once the socket listens
await spid "$live" || fail "the server of live.sock did not start"
for t in "$work/d/s.sock:0:none" "l.sock:2:link" "r.sock:2:file" "d:2:dir" \
    "live.sock:2:socket"; do
    path=${t%%:*} rest=${t#*:}
    want=${rest%%:*} after=${rest#*:}
    st=0
    "$vkfs" -t portal -o "server=exec $server $work/c.conf" "$path" \
        cat "file$work/f" > out 2> err || st=$?
    [ "$st" = "$want" ] || fail "$path: status $st, not $want: $(cat err)"
    case $want in
    0) [ "$(cat out)" = "portal text" ] || fail "$path: read $(cat out)" ;;
    *) grep -q "Address already in use" err || fail "$path: $(cat err)"
       # the message says what is in the way
       case $after in
       socket) hint="a server still listens" ;;
       *) hint="a file that is no socket is there" ;;
       esac
       grep -q "$hint" err || fail "$path: no \"$hint\": $(cat err)" ;;
    esac
    case $after in
    none) [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left behind" ;;
    link) [ -L "$path" ] && [ -S old.sock ] || fail "$path or its target is gone" ;;
    file) [ "$(cat "$path")" = keep ] || fail "$path lost its contents" ;;
    socket) [ -S "$path" ] || fail "$path, a socket served, is gone" ;;
    dir) [ -d "$path" ] || fail "the directory $path is gone" ;;
    esac
done
kill -TERM "$live"
wait "$live" 2>/dev/null
[ ! -e live.sock ] || fail "live.sock is left behind"

# The reader of cat's output goes (SIGPIPE) while the pipe is full: the
# command fails and vkfs ends as at a normal end, its socket removed.
seq 1 100000 > big
rm -f s.sock pst
{ "$vkfs" -t portal -o "server=exec $server $work/c.conf" s.sock \
    cat "file$work/big" 2> err; echo $? > pst; } | head -c 1 > /dev/null
[ "$(cat pst)" = 1 ] || fail "SIGPIPE: status $(cat pst), not 1: $(cat err)"
grep -q "standard output: Broken pipe" err || fail "SIGPIPE: $(cat err)"
[ ! -e s.sock ] || fail "SIGPIPE: the socket file is left behind"
exit $failed
