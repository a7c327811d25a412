#!/bin/sh
# Every program, library and module of the build tree searches for
# libraries only in absolute directories or ones relative to its own place
# ($ORIGIN): an empty or relative element of its search path is taken from
# the current directory, where another user may have put a library that a
# program run as root would then load.
#   check.sh BUILD_DIR
set -u
build=$1
bad=0 seen=0
for f in $(find "$build" -path "$build/CMakeFiles" -prune -o -type f \
             \( -perm -u+x -o -name '*.so' -o -name '*.so.*' -o -name '*.kmod' \) -print); do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ] || continue
    seen=$((seen + 1))
    paths=$(readelf -d "$f" 2>/dev/null |
            sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    # One element a line; an empty element is an empty line.
    printf '%s\n' "$paths" | tr ':' '\n' | while IFS= read -r e; do
        case $e in
            /*|'$ORIGIN'|'$ORIGIN/'*) ;;
            *) echo "${f#"$build"/}: search path [$paths] has element \"$e\"" ;;
        esac
    done > "$build/runpath-check.out"
    if [ -s "$build/runpath-check.out" ]; then
        cat "$build/runpath-check.out"
        bad=1
    fi
done
rm -f "$build/runpath-check.out"
if [ "$seen" -eq 0 ]; then
    echo "no programs found under $build"
    exit 1
fi
echo "$seen programs and libraries looked at"
exit $bad
