#!/usr/bin/env bash
# Shows the framework's driver at work on the example test programs.
#   bash examples/demo.sh BUILDDIR
set -u
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/vup-demo.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

step() {
    printf '\n\033[1m==> %s\033[0m\n' "$*"
}

show() {
    local prog=$1 name dir
    name=$(basename "$prog")
    dir=$(cd "$(dirname "$prog")" && pwd)

    step "$name -h: every test program gets this command line from the framework."
    "$prog" -h

    step "$name -l -s DIR: its test cases and what each one checks (-s: where the program and its data are)."
    "$prog" -l -s "$dir"

    step "$name -r 3 -s DIR -w WORKDIR: run all test cases, each in its own child process and fresh directory below WORKDIR; their output goes to the terminal."
    "$prog" -r 3 -s "$dir" -w "$work" 3>"$work/results"
    echo "(exit status $?: 1 because a test case failed)"

    step "The results stream the run wrote to descriptor 3, as the framework's tools read it:"
    cat "$work/results"
}

c_example="$build/examples/c_example"
if [ ! -x "$c_example" ]; then
    echo "The example programs are not built yet: run 'make demo'." >&2
    exit 1
fi
show "$c_example"

# The C++ example, when it is built.
for prog in "$build"/examples/cxx/*; do
    if [ -f "$prog" ] && [ -x "$prog" ]; then
        show "$prog"
    fi
done
exit 0
