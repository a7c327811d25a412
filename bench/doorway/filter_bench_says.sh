#!/bin/sh
# filter_bench says which probe failed and why.  A doorway of its own
# stands in for DOORWAY: it serves the file every probe reads from a copy,
# through a read filter, and takes the file away, so that only the opens
# without doorway, the reference probe among them, fail.
#   filter_bench_says.sh FILTER_BENCH DOORWAY
set -eu
bench=$1
FILTER_BENCH_DOORWAY=$2
export FILTER_BENCH_DOORWAY
if [ "$(id -u)" != 0 ]; then
    echo "filter_bench_says: skipped: filter_bench needs root"
    exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/filter_bench_says.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# Called as DOORWAY -s CONF MNT, the scratch directory holding CONF.
cat >"$scratch/doorway" <<'EOS'
#!/bin/sh
dir=$(dirname "$2")
mv "$dir/pub" "$dir/kept"
printf 'file%s/pub rfilter file cat %s/kept\n' "$dir" "$dir" >>"$2"
exec "$FILTER_BENCH_DOORWAY" "$@"
EOS
chmod 755 "$scratch/doorway"
status=0
TMPDIR=$scratch "$bench" "$scratch/doorway" 2 1 >"$scratch/out" 2>"$scratch/err" ||
    status=$?
fail=0
if [ "$status" != 1 ]; then
    echo "filter_bench_says: exit status $status, wanted 1"
    fail=1
fi
for want in "reference probe, idle: [0-9]* of [0-9]* failed, the first: .*/pub: fopen: No such file or directory" \
            "reference probe, 2 users: [0-9]* of [0-9]* failed, the first: .*/pub: fopen: No such file or directory" \
            "[0-9]* reference opens of one user failed, the first: .*/pub: fopen: No such file or directory"; do
    if ! grep -q "^filter_bench: $want\$" "$scratch/err"; then
        echo "filter_bench_says: no line: filter_bench: $want"
        fail=1
    fi
done
# What goes through doorway is served.
if grep -q "root's probe\|replies" "$scratch/err"; then
    echo "filter_bench_says: doorway's side failed"
    fail=1
fi
if [ $fail != 0 ]; then
    echo "--- standard output"; cat "$scratch/out"
    echo "--- standard error"; cat "$scratch/err"
fi
exit $fail
