#!/bin/sh
# run_corpus_fuzz.sh FUZZER CORPUS_DIR SECONDS — runs FUZZER for SECONDS over a
# scratch copy of the committed seed corpus (new inputs are not kept). Fails
# when the fuzzer finds a crash, leak, timeout or sanitizer report.
set -eu
fuzzer=$1
seeds=$2
seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
echo "seeds: $(ls "$seeds" | wc -l)"
cd "$work"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
  -print_final_stats=1 "$work/corpus" "$seeds" >"$work/log" 2>&1 || { tail -40 "$work/log"; exit 1; }
grep -E '^Done [0-9]+ runs' "$work/log"
