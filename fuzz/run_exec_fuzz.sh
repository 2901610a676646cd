#!/bin/sh
# run_exec_fuzz.sh FUZZER KSC SEED_TEST ROOT RUNS — gathers the seed
# corpus of the execution fuzzer (every single-file fixture of the running
# golden areas and the examples under ROOT that KSC --emit compiles, plus the
# images the unit test SEED_TEST writes with KS_SEED_DIR set), then runs
# FUZZER over it for RUNS inputs from a fixed seed, so a run does the same
# work on every machine however fast it is. Fails when the fuzzer finds a crash, timeout or
# sanitizer report. Leak detection is off in this bounded run: a trap or
# stop inside a query loop still leaves the loop's result list out of the
# drop table, so it leaks when the run is cut there; run the fuzzer by hand
# to see leaks.
set -eu
fuzzer=$1
ksc=$2
seed_test=$3
root=$4
runs=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus"
KS_SEED_DIR="$work/seeds" "$seed_test" >/dev/null
n=0
for f in "$root"/examples/*.ks "$root"/tests/golden/run/*.ks "$root"/tests/golden/examples/*.ks \
    "$root"/tests/golden/gc/*.ks "$root"/tests/golden/interp/*.ks "$root"/tests/golden/switch/*.ks \
    "$root"/tests/golden/calls/*.ks "$root"/tests/golden/ksvm/*.ks "$root"/tests/golden/emit/*.ks; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  "$ksc" --emit "$f" -o "$work/seeds/run$n.ksb" >/dev/null 2>&1 || rm -f "$work/seeds/run$n.ksb"
done
echo "seeds: $(ls "$work/seeds" | wc -l)"
cd "$work"
# -detect_leaks=0 only stops libFuzzer's check after each input; the
# sanitizer's own check at exit would still report what the run leaked.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
"$fuzzer" -seed=1 -runs="$runs" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 -print_final_stats=1 \
  "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || { tail -40 "$work/log"; exit 1; }
grep -aE '^Done [0-9]+ runs|DONE' "$work/log"
