#!/bin/sh
# The differential tester's knobs, as a long run by hand meets them:
#   model_knobs.sh T_FATVOL_MODEL
# A bad value fails the run with the knob's name; the highest case number
# runs once; SIGTERM to the test case ends the run after its case in hand,
# with its counts.
set -u
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
tp=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/model-knobs.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
run() {
    env "$@" "$tp" -s "$(dirname "$tp")" -w "$work" model 2>&1
}

for kv in FATVOL_MODEL_SEED=xyz FATVOL_MODEL_SEED=4294967296 FATVOL_MODEL_SECONDS=abc \
          FATVOL_MODEL_SECONDS=-1 FATVOL_MODEL_CASE=-1 FATVOL_MODEL_CASE=7x \
          FATVOL_MODEL_VERBOSE=yes FATVOL_MODEL_KEEPGOING=2 FATVOL_MODEL_KEEP=relative; do
    out=$(run "$kv")
    printf '%s\n' "$out" | grep -q "^tc-end: model, failed, bad ${kv%%=*} \"${kv#*=}\"" ||
        fail "$kv: $out"
done

out=$(run FATVOL_MODEL_SEED=3 FATVOL_MODEL_CASE=4294967295)
printf '%s\n' "$out" | grep -q '^seed 3: 1 cases,' || fail "the last case: $out"
printf '%s\n' "$out" | grep -q '^tc-end: model, passed' || fail "the last case: $out"

# With every run listed, the first case's line shows that the test case
# is running with its SIGTERM handler in place; the waits have no limit of
# their own (the test's timeout is the only one), so a busy machine only
# slows them down.
FATVOL_MODEL_SECONDS=600 FATVOL_MODEL_VERBOSE=1 "$tp" -s "$(dirname "$tp")" \
    -w "$work" model >term.out 2>&1 &
pid=$!
while ! grep -q '^case 0: ' term.out; do
    kill -0 "$pid" 2>/dev/null || grep -q '^case 0: ' term.out ||
        fail "ended before its first case: $(cat term.out)"
    sleep 0.1
done
pkill -TERM -P "$pid" || fail "no test case to stop: $(cat term.out)"
wait "$pid"
grep -q '^seed 1: .* (stopped by SIGTERM)$' term.out || fail "SIGTERM: $(cat term.out)"
grep -q '^tc-end: model, passed' term.out || fail "SIGTERM: $(cat term.out)"
echo "the tester's knobs are checked, and SIGTERM stops it"
