#!/bin/sh
# Times `ksc --dump-tokens` on generated sources: one file of N and 2N MB and
# trees of F and 2F files, output to /dev/null. Prints MB/s for each and the
# growth of the time from N to 2N (about 2.0 means linear).
#   bench/lexer_bench.sh [KSC] [N_MB] [F_FILES]     defaults: build/bin/ksc 10 5000
set -eu
ksc=${1:-build/bin/ksc}
n=${2:-10}
f=${3:-5000}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Seconds (with fractions) that one run of the command takes; best of three.
best_time() {
  best=""
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

report() {  # label bytes seconds
  echo "$1: $(echo "scale=1; $2 / 1000000" | bc) MB in $3 s = $(echo "scale=1; $2 / 1000000 / $3" | bc) MB/s"
}

python3 "$here/gen_sources.py" file "$tmp/n.ks" "$n"
python3 "$here/gen_sources.py" file "$tmp/2n.ks" "$((2 * n))"
b1=$(wc -c <"$tmp/n.ks"); b2=$(wc -c <"$tmp/2n.ks")
t1=$(best_time "$ksc" --dump-tokens "$tmp/n.ks")
t2=$(best_time "$ksc" --dump-tokens "$tmp/2n.ks")
report "one file, $n MB" "$b1" "$t1"
report "one file, $((2 * n)) MB" "$b2" "$t2"
echo "growth N -> 2N: $(echo "scale=2; $t2 / $t1" | bc)"

python3 "$here/gen_sources.py" tree "$tmp/tf" "$f"
python3 "$here/gen_sources.py" tree "$tmp/t2f" "$((2 * f))"
c1=$(cat "$tmp"/tf/*/*/*.ks | wc -c); c2=$(cat "$tmp"/t2f/*/*/*.ks | wc -c)
s1=$(best_time "$ksc" --dump-tokens "$tmp/tf")
s2=$(best_time "$ksc" --dump-tokens "$tmp/t2f")
report "tree, $f files" "$c1" "$s1"
report "tree, $((2 * f)) files" "$c2" "$s2"
echo "growth F -> 2F: $(echo "scale=2; $s2 / $s1" | bc)"
