#!/usr/bin/env bash
# Shows each part of the tree at work, a few commands each, with the programs
# of the build tree:
#   bash examples/demo.sh BUILDDIR
# Everything happens in a scratch directory, which is removed at the end.
set -u
build=${1:-build}
# The programs it runs are those of the build's target demo-programs
# (`cmake --build BUILDDIR --target demo-programs`).
build=$(cd "$build" 2>/dev/null && pwd) || build=
c_example=$build/examples/c_example
cxx_example=$build/examples/cxx/cxx_example
tools=$build/tools
deploy=$build/deploy/deploy
vkfs=$build/platform/kernel/vkfs
fcmkdisc=$build/modules/discvol/fcmkdisc/fcmkdisc
portal_server=$build/tests/portal/pt_doorway_server
doorway=$build/doorway/doorway
vudexctl=$build/platform/vudex/vudexctl
for p in "$c_example" "$cxx_example" "$tools"/vup-format "$tools"/vup-compile \
         "$tools"/vup-exec "$tools"/vup-killpg "$tools"/vup-cleanup "$vkfs" \
         "$fcmkdisc" "$portal_server" "$doorway" "$vudexctl"; do
    if [ -z "$build" ] || [ ! -x "$p" ]; then
        echo "The programs are not built yet (${p#"$build"/}): run 'make demo'." >&2
        exit 1
    fi
done
# mkfs.fat and fsck.fat live in directories that an ordinary user's PATH may
# leave out.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-demo.XXXXXX") || exit 1
doorway_pid=
cleanup() {
    [ -n "$doorway_pid" ] && kill "$doorway_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
failures=0

heading() {
    printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"
}

# The command as one would type it: the program by its name, the arguments
# quoted where the shell needs it.
shown() {
    local out=${1##*/} a
    shift
    for a in "$@"; do
        # A program of the build tree by its name, too.
        [[ $a == "$build"/* && -x $a ]] && a=${a##*/}
        if [[ -z $a || $a =~ [^][A-Za-z0-9_./:=@%+,-] ]]; then
            out+=" '${a//\'/\'\\\'\'}'"
        else
            out+=" $a"
        fi
    done
    printf '%s' "$out"
}

# run PROGRAM ARG ...: shows the command, runs it, and counts a failure.
run() {
    printf '$ %s\n' "$(shown "$@")"
    "$@" || { echo "(failed: exit status $?)"; failures=$((failures + 1)); }
}

# expect STATUS PROGRAM ARG ...: the same for a command that ends with
# STATUS by design.
expect() {
    local want=$1 got
    shift
    printf '$ %s\n' "$(shown "$@")"
    "$@"
    got=$?
    echo "(exit status $got)"
    [ "$got" -eq "$want" ] || { echo "(failed: not $want)"; failures=$((failures + 1)); }
}

# run_with NAME=VALUE ... PROGRAM ARG ...: run with variables in its
# environment.
run_with() {
    local vars=()
    while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
    printf '$ %s %s\n' "${vars[*]}" "$(shown "$@")"
    env "${vars[@]}" "$@" ||
        { echo "(failed: exit status $?)"; failures=$((failures + 1)); }
}

# script PROGRAM ARG ... <<EOF: the same with a script on standard input,
# shown as a here-document.
script() {
    local text
    text=$(cat)
    printf '$ %s <<EOF\n%s\nEOF\n' "$(shown "$@")" "$text"
    printf '%s\n' "$text" | "$@" ||
        { echo "(failed: exit status $?)"; failures=$((failures + 1)); }
}

# Lists the test cases of the example program $1, runs them with the
# results stream on descriptor 3 (exit status 1: one of them fails) and
# shows that stream.
example() {
    run "$1" -l -s "${1%/*}"
    printf '$ %s 3>results\n' "$(shown "$1" -r 3 -s "${1%/*}" -w "$work")"
    "$1" -r 3 -s "${1%/*}" -w "$work" 3>results
    local status=$?
    echo "(exit status $status: 1 because a test case failed)"
    [ $status -eq 1 ] || failures=$((failures + 1))
    run cat results
}

echo "The programs run from the build tree ($build), in a scratch directory."
printf 'hello\n' >hello.txt
printf 'line one\nline two\n' >notes.txt

heading "vup-c: a test program lists its test cases, runs them (one passes, one fails, one skips) and writes its results stream"
example "$c_example"

heading "vup-c++: a C++ test program lists its test cases, runs them (one passes, one fails, one skips, one cleans up after its body) and writes its results stream"
example "$cxx_example"

heading "the tools: vup-format wraps text, vup-exec runs a command that vup-killpg signals, vup-compile writes a script, vup-cleanup removes a tree (not what its links lead to)"
run_with COLUMNS=40 "$tools/vup-format" -r -t 'note: ' \
    "a paragraph wrapped to forty columns, the tag repeated on every line"
printf '$ %s &\n' "$(shown "$tools/vup-exec" -g sleep 100)"
"$tools/vup-exec" -g sleep 100 &
pid=$!
# Once it leads its new process group.
for _ in $(seq 100); do
    [ "$(cut -d' ' -f5 "/proc/$pid/stat" 2>/dev/null)" = "$pid" ] && break
    sleep 0.1
done
run "$tools/vup-killpg" "$pid"
wait "$pid"
status=$?
echo "(exit status $status: vup-exec ended by SIGTERM, as sleep did)"
[ $status -eq 143 ] || failures=$((failures + 1))
expect 3 "$tools/vup-exec" sh -c 'exit 3'
# vup-compile puts the framework's shell library (vup.init.subr) at the head
# of the script; this tree has none, so a stand-in of one comment here.
mkdir pkgdata
printf '# the shell library of the framework\n' >pkgdata/vup.init.subr
printf '# a test program in the shell language\n' >t_shell.sh
run_with VUP_PKGDATADIR="$work/pkgdata" "$tools/vup-compile" -o t_shell t_shell.sh
run cat t_shell
# A tree with a link out of it: what the link leads to stays.
mkdir -p tree/a/b && touch tree/a/b/f && ln -s ../../hello.txt tree/a/hello
run find tree
run "$tools/vup-cleanup" tree
run ls

heading "deploy: two files installed into a staging root, with their metadata in a log"
if [ -x "$deploy" ]; then
    run "$deploy" -d -M deploy.log -D stage stage/usr/share/doc
    run "$deploy" -M deploy.log -D stage -m 644 -h sha1 -T doc hello.txt notes.txt \
        stage/usr/share/doc
    run ls -l stage/usr/share/doc
    run cat deploy.log
else
    # A cross build for a machine without libbsd and libcrypto.
    echo "(not shown: this build has no deploy, for want of libbsd and libcrypto)"
fi

heading "fatvol: files written into a fresh FAT image through vkfs, then checked by fsck.fat"
run mkfs.fat -C fat.img 1440
script "$vkfs" -t fat -o longnames fat.img <<'EOF'
mkdir /docs
put notes.txt "/docs/Meeting notes.txt"
put hello.txt /hello.txt
ls -l /docs
EOF
run fsck.fat -n fat.img

heading "discvol: a FileCore disc made by fcmkdisc, listed and read through vkfs (read-only)"
run "$fcmkdisc" demo disc.img
run "$vkfs" -t filecore -r disc.img ls -l /
run "$vkfs" -t filecore -r disc.img cat /ReadMe

heading "idswapfs: a file made as user 1000, group 50 above a layer that maps them to 2000 and 500 below"
script "$vkfs" -t memfs - <<'EOF'
mkdir /d
chmod 777 /d
mount idswap -u 1000:2000 -g 50:500 /d /up
as 1000:50 pwrite /up/mine 0 "made above"
as 1000:50 stat /up/mine
stat /d/mine
EOF

heading "portal: files opened through vkfs and the portal module, each open answered by a portal server (the test server with doorway's request handler)"
printf 'file/ file file/\n' >server.conf
run cat server.conf
run "$vkfs" -t portal -o "server=exec $portal_server $work/server.conf" "$work/portal.sock" \
    as "$(id -u):$(id -g)" cat "file$work/notes.txt"
script "$vkfs" -t portal -o "server=exec $portal_server $work/server.conf" "$work/portal.sock" <<EOF
as $(id -u):$(id -g) put hello.txt file$work/copy.txt
as $(id -u):$(id -g) cat file$work/copy.txt
EOF

heading "doorway: a portal server hands vudexctl a file (provider file), a command's output (provider rfilter) and takes what is put through a command (provider wfilter)"
cat >portal.conf <<'EOF'
# key    provider  strip   command
file/    file      file/
echo/    rfilter   echo/   echo %s
log/     wfilter   log     cat >>%s
EOF
run cat portal.conf
mkdir mnt
printf '$ %s &\n' "$(shown "$doorway" -s "$work/portal.conf" mnt)"
VELKOR_SYSLOG=$work/doorway.log "$doorway" -s "$work/portal.conf" mnt &
doorway_pid=$!
for _ in $(seq 50); do
    [ -S mnt/.vudex-channel ] && break
    sleep 0.1
done
run "$vudexctl" mnt cat "file$work/notes.txt"
run "$vudexctl" mnt cat echo/hello
script "$vudexctl" mnt put "log$work/filtered.txt" <<'EOF'
an entry through cat
EOF
# The write filter finishes what it was given after put has ended.
for _ in $(seq 100); do
    grep -q 'an entry' filtered.txt 2>/dev/null && break
    sleep 0.1
done
run cat filtered.txt

heading "plain users: doorway serves another user with that user's ids; deploy -U installs as that user, the whole mode logged"
if [ "$(id -u)" -eq 0 ]; then
    # The user nobody, as setpriv makes them.
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 0755 "$work"
    printf 'for root alone\n' >secret.txt
    chmod 0600 secret.txt
    chmod 0644 notes.txt
    run "${as_user[@]}" "$vudexctl" mnt cat "file$work/notes.txt"
    expect 1 "${as_user[@]}" "$vudexctl" mnt cat "file$work/secret.txt"
    mkdir ustage && chown 65534:65534 ustage
else
    echo "(run by $(id -un), a plain user already: the same commands, without setpriv)"
    as_user=()
    run "$vudexctl" mnt cat "file$work/notes.txt"
    mkdir ustage
fi
if [ -x "$deploy" ]; then
    run "${as_user[@]}" "$deploy" -U -M ustage/deploy.log -D ustage -m 4755 \
        hello.txt ustage/hello
    run ls -l ustage/hello
    run cat ustage/deploy.log
fi
run "$vudexctl" mnt unmount
# The unmount ends doorway; should it not, it is stopped here.
for _ in $(seq 50); do
    kill -0 "$doorway_pid" 2>/dev/null || break
    sleep 0.1
done
kill "$doorway_pid" 2>/dev/null
wait "$doorway_pid"
status=$?
doorway_pid=
echo "(doorway ended with exit status $status)"
if [ $status -ne 0 ]; then
    failures=$((failures + 1))
    [ -s doorway.log ] && cat doorway.log
fi

echo
if [ $failures -ne 0 ]; then
    echo "$failures of the commands above failed."
    exit 1
fi
echo "Every command above did what it shows."
