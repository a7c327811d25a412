#!/bin/sh
# The whole tree configured with CMake's usual -DBUILD_TESTING=OFF: nothing
# under tests/, bench/ or examples/ is built, every program, shared library
# and module that is built is also installed, and no test is registered.
#   check.sh CMAKE SRCDIR
set -u
cmake=$1 src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-testing-off.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
if ! "$cmake" -G Ninja -S "$src" -B "$work/b" -DBUILD_TESTING=OFF > "$work/log" 2>&1; then
    cat "$work/log"
    exit 1
fi
ninja -C "$work/b" -t targets all > "$work/targets" || exit 1
status=0
if grep -E '^(tests|bench|examples)/' "$work/targets" > "$work/extra"; then
    echo "built although BUILD_TESTING is OFF:"
    cat "$work/extra"
    status=1
fi
find "$work/b" -name cmake_install.cmake -exec cat {} + > "$work/install"
sed -n 's/^\([^ ]*\): C[X]*_\(EXECUTABLE\|SHARED_LIBRARY\|MODULE_LIBRARY\)_LINKER.*/\1/p' \
    "$work/targets" > "$work/linked"
[ -s "$work/linked" ] || { echo "no program found in the build"; status=1; }
while read -r out; do
    grep -qF "\"$work/b/$out\"" "$work/install" || {
        echo "built but not installed: $out"
        status=1
    }
done < "$work/linked"
if [ -e "$work/b/CTestTestfile.cmake" ]; then
    echo "tests are registered although BUILD_TESTING is OFF"
    status=1
fi
exit $status
