#!/bin/sh
# Builds the C binding, its tests and its self-tests for 32-bit big-endian
# MIPS and runs them under user-mode emulation: byte order, 32-bit types
# and the built-in "mipseb" architecture are checked on the real target's
# shape.  Exits 77 (skipped) when the cross compiler or the emulator is
# missing.
#   mipseb-check.sh CMAKE SOURCE_DIR BUILD_DIR
set -u
cmake=$1 src=$2 build=$3

command -v mips-linux-gnu-gcc >/dev/null 2>&1 || { echo "no mips-linux-gnu-gcc"; exit 77; }
command -v qemu-mips >/dev/null 2>&1 || { echo "no qemu-mips"; exit 77; }

"$cmake" -G Ninja -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$src/mips-linux-gnu.cmake" >"$build.log" 2>&1 &&
"$cmake" --build "$build" -j 2 >>"$build.log" 2>&1 || {
    tail -40 "$build.log"
    exit 1
}
grep -q '^VUP_DEFAULT_ARCH:STRING=mipseb$' "$build/CMakeCache.txt" || {
    echo "vup_arch does not default to mipseb"
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vup-mipseb.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
status=0
ran=0
for prog in "$build"/vup-c-lib/t_vupc_* "$build"/selftests-c/sx_*; do
    [ -f "$prog" ] && [ -x "$prog" ] || continue
    mkdir "$work/w" || exit 1
    (cd "$(dirname "$prog")" &&
     qemu-mips -L /usr/mips-linux-gnu "./$(basename "$prog")" -w "$work/w" \
         >"$work/out" 2>&1)
    rc=$?
    ran=$((ran + 1))
    if [ $rc -ne 0 ]; then
        echo "$(basename "$prog"): exit status $rc"
        grep 'tc-end' "$work/out" | grep -v ', passed$'
        status=1
    fi
    chmod -R u+rwx "$work/w" 2>/dev/null
    rm -rf "$work/w"
done
echo "$ran programs run on mipseb"
[ "$ran" -ge 10 ] || status=1
exit $status
