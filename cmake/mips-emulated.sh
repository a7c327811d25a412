#!/bin/sh
# Runs a command in a private user and mount namespace in which the kernel
# hands every 32-bit big-endian MIPS executable to the emulator: programs
# built for the target can then start each other, and be started by host
# scripts and tools, just as on the target.  The namespace has its own
# network with only the loopback interface.  Only processes inside the
# namespace see the registration; the machine's own is left alone.
#   mips-emulated.sh EMULATOR PREFIX COMMAND [ARG ...]
# EMULATOR is qemu-mips, PREFIX the cross C library (its library prefix).
# User and group ids keep their values inside: as root, all of them are
# mapped to themselves; otherwise the caller's own ids are mapped to root.
set -u

if [ "${VELKOR_EMULATED_STAGE:-}" != inner ]; then
    [ $# -ge 3 ] || { echo "usage: $0 EMULATOR PREFIX COMMAND [ARG ...]" >&2; exit 2; }
    emu=$(command -v "$1") || { echo "$0: no $1" >&2; exit 1; }
    shift
    dir=$(mktemp -d "${TMPDIR:-/tmp}/velkor-emu.XXXXXX") || exit 1
    mkfifo "$dir/ready" "$dir/go" && mkdir "$dir/binfmt" || exit 1
    VELKOR_EMULATED_STAGE=inner unshare --user --mount --net sh "$0" "$dir" "$emu" "$@" &
    pid=$!
    # The inner shell runs once the namespaces exist: then map the ids.
    read -r _ <"$dir/ready"
    if [ "$(id -u)" = 0 ]; then
        echo '0 0 4294967295' >/proc/$pid/uid_map &&
        echo '0 0 4294967295' >/proc/$pid/gid_map
    else
        echo "0 $(id -u) 1" >/proc/$pid/uid_map &&
        echo deny >/proc/$pid/setgroups &&
        echo "0 $(id -g) 1" >/proc/$pid/gid_map
    fi
    mapped=$?
    echo $mapped >"$dir/go"
    wait $pid
    status=$?
    rm -rf "$dir"
    exit $status
fi

unset VELKOR_EMULATED_STAGE
dir=$1 emu=$2 prefix=$3
shift 3
echo >"$dir/ready"
read -r mapped <"$dir/go"
[ "$mapped" = 0 ] || { echo "$0: cannot map the user ids" >&2; exit 1; }
# A network of its own, so that root may bind reserved ports in it.
ip link set lo up || exit 1
mount -t binfmt_misc velkor-binfmt "$dir/binfmt" || exit 1
# ELF, 32-bit, big-endian, version 1; executable or shared object; MIPS.
# P keeps the program's own argv[0]; F opens the emulator now.
printf '%s' ':velkor-mipseb:M::\x7fELF\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x08:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff:'"$emu"':PF' \
    >"$dir/binfmt/register" || exit 1
export QEMU_LD_PREFIX="$prefix"
# Tests that cannot work under user-mode emulation skip on this.
export VELKOR_EMULATOR="$emu"
exec "$@"
