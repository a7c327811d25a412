#!/usr/bin/env bash
# Shows each part of the tree at work, a few commands each, with the programs
# of the build tree:
#   bash examples/demo.sh BUILDDIR
# Everything happens in a scratch directory, which is removed at the end.
set -u
build=${1:-build}
if [ ! -x "$build/examples/c_example" ] || [ ! -x "$build/platform/kernel/vkfs" ]; then
    echo "The programs are not built yet: run 'make demo'." >&2
    exit 1
fi
build=$(cd "$build" && pwd)
c_example=$build/examples/c_example
deploy=$build/deploy/deploy
vkfs=$build/platform/kernel/vkfs
fcmkdisc=$build/modules/discvol/fcmkdisc/fcmkdisc
doorway=$build/doorway/doorway
vudexctl=$build/platform/vudex/vudexctl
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

# script PROGRAM ARG ... <<EOF: the same with a script on standard input,
# shown as a here-document.
script() {
    local text
    text=$(cat)
    printf '$ %s <<EOF\n%s\nEOF\n' "$(shown "$@")" "$text"
    printf '%s\n' "$text" | "$@" ||
        { echo "(failed: exit status $?)"; failures=$((failures + 1)); }
}

echo "The programs run from the build tree ($build), in a scratch directory."
printf 'hello\n' >hello.txt
printf 'line one\nline two\n' >notes.txt

heading "vup-c: a test program lists its test cases, runs them (one passes, one fails, one skips) and writes its results stream"
run "$c_example" -l -s "${c_example%/*}"
printf '$ %s 3>results\n' "$(shown "$c_example" -r 3 -s "${c_example%/*}" -w "$work")"
"$c_example" -r 3 -s "${c_example%/*}" -w "$work" 3>results
status=$?
echo "(exit status $status: 1 because a test case failed)"
[ $status -eq 1 ] || failures=$((failures + 1))
run cat results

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

heading "doorway: a portal server hands vudexctl a file (provider file) and a command's output (provider rfilter)"
cat >portal.conf <<'EOF'
# key    provider  strip   command
file/    file      file/
echo/    rfilter   echo/   echo %s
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
