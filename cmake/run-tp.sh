#!/bin/sh
# Runs one framework test program the way CTest wants it: from the directory
# that holds it, with a fresh work directory that is removed afterwards.
#   run-tp.sh PROGRAM [ARG ...]
#
# The program's results stream is read too.  A program that passes although
# some of its test cases were skipped makes the run exit 77, which CTest
# reports as skipped (SKIP_RETURN_CODE of velkor_add_tp); a failing program
# keeps its exit status.  The results go where an -r option among the
# arguments sends them (a single-digit descriptor, handed back to the caller
# after the run), else to standard output after the program's own output.
set -u
skip=77
prog=$1; shift
dir=$(dirname "$prog")
name=$(basename "$prog")

# The programs that debian-packages installs may live in the system
# directories that an ordinary user's PATH leaves out (mkfs.fat, fsck.fat).
for d in /usr/local/sbin /usr/sbin /sbin; do
    case ":$PATH:" in
    *":$d:"*) ;;
    *) PATH=$PATH:$d ;;
    esac
done
export PATH

# The caller's own results descriptor, if it gave one.
fd=
OPTIND=1
while getopts ':hlr:s:v:w:' opt; do
    [ "$opt" = r ] && fd=$OPTARG
done
case $fd in
'') ours=9 ;;
[0-9]) ours=$fd ;;
*) ours= ;;  # not one we can stand in for: the program judges it
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vup-ctest.XXXXXX") || exit 1
chmod 0755 "$work"
results=$work.results
cd "$dir" || exit 1
if [ -z "$ours" ]; then
    "./$name" -s "$dir" -w "$work" "$@"
    status=$?
elif [ -z "$fd" ]; then
    "./$name" -r 9 -s "$dir" -w "$work" "$@" 9>"$results"
    status=$?
    cat "$results"
else
    eval '"./$name" -s "$dir" -w "$work" "$@" '"$ours"'>"$results"'
    status=$?
    eval 'cat "$results" >&'"$ours"
fi
if [ "$status" -eq 0 ] && [ -n "$ours" ] &&
   grep -q '^tc-end: [^,]*, skipped' "$results"; then
    status=$skip
fi

# A test case may leave read-only trees behind; make them removable first.
chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work" "$results"
exit $status
