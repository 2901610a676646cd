#!/bin/sh
# run_fuzz.sh FUZZER SEED_TEST SECONDS — writes the seed corpus by running the
# unit test SEED_TEST with KS_SEED_DIR set, then runs FUZZER over it for
# SECONDS. Fails when the fuzzer finds a crash, leak, timeout or bad result.
set -eu
fuzzer=$1
seed_test=$2
seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus"
KS_SEED_DIR="$work/seeds" "$seed_test" >/dev/null
echo "seeds: $(ls "$work/seeds" | wc -l)"
cd "$work"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || { tail -40 "$work/log"; exit 1; }
grep -E '^Done [0-9]+ runs' "$work/log"
