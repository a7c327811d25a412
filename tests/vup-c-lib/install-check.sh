#!/bin/sh
# Installs the C binding from a build tree into a scratch prefix and builds
# a C test program against it the way its users do, through pkg-config;
# then runs the program.
#   install-check.sh CMAKE BUILD_DIR CC SOURCE [CFLAG ...]
set -eu
cmake=$1 build=$2 cc=$3 src=$4
shift 4

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vup-c-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --component vup-c --prefix "$tmp/prefix" >/dev/null
pc=$(find "$tmp/prefix" -name vup-c.pc)
[ -n "$pc" ] || { echo "vup-c.pc was not installed" >&2; exit 1; }
# Only the public headers are installed.
headers=$(cd "$tmp/prefix" && find . -name '*.h' | sort | tr '\n' ' ')
[ "$headers" = "./include/velkor-compat.h ./include/vup-c.h " ] ||
    { echo "installed headers: $headers" >&2; exit 1; }

mkdir "$tmp/bin" "$tmp/work"
cp "$src" "$tmp/bin/prog.c"
cd "$tmp/bin"
# shellcheck disable=SC2046
"$cc" "$@" prog.c $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs vup-c) -o prog

./prog -l >listing
cat >want <<'END'
passes           Checks some arithmetic and passes
fails            Compares two different numbers and fails
needs_program    Needs a program that is not installed and is skipped
END
diff -u want listing
./prog -w "$tmp/work" passes >/dev/null
