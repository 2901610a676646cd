#!/bin/sh
# run_corpus_fuzz.sh FUZZER GOLDEN_ROOT SECONDS [PATTERN] — runs FUZZER for
# SECONDS over seeds gathered from every file named PATTERN (default *.ks:
# every fixture, multi-file cases included) under GOLDEN_ROOT, so the corpus
# follows the golden tests; new inputs are not kept. Fails when the fuzzer
# finds a crash, leak, timeout or sanitizer report.
set -eu
fuzzer=$1
golden=$2
seconds=$3
pattern=${4:-*.ks}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/seeds"
(cd "$golden" && find . -name "$pattern" -type f | sort) | {
  n=0
  while IFS= read -r f; do
    n=$((n + 1))
    cp "$golden/$f" "$work/seeds/$n.ks"
  done
  echo "seeds: $n"
}
cd "$work"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
  -print_final_stats=1 "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || { tail -40 "$work/log"; exit 1; }
grep -E '^Done [0-9]+ runs' "$work/log"
