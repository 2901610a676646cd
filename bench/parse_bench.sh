#!/bin/sh
# Times parsing on generated sources: `ksc --dump-ast` to /dev/null and a
# plain check of one file of N and 2N MB, then `--dump-ast` of trees of F and
# 2F files. Prints MB/s, peak memory, and the growth of the time from N to 2N
# (about 2.0 means linear). A plain check runs every phase that exists, so it
# measures more than the parser once later phases land.
#   bench/parse_bench.sh [KSC] [N_MB] [F_FILES]     defaults: build/bin/ksc 20 10000
set -eu
ksc=${1:-build/bin/ksc}
n=${2:-20}
f=${3:-10000}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "SECONDS PEAK_KB" of the best of three runs of the command.
measure() {
  best=""
  bestmem=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>&1 || true
    read -r t m <<EOT
$(tail -n 1 "$tmp/time")
EOT
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; bestmem=$m; fi
  done
  echo "$best $bestmem"
}

report() {  # label bytes seconds peak_kb
  s=$3
  [ "$(echo "$s < 0.01" | bc)" = 1 ] && s=0.01
  echo "$1: $(echo "scale=1; $2 / 1000000" | bc) MB in $3 s = $(echo "scale=1; $2 / 1000000 / $s" | bc) MB/s, peak $(($4 / 1024)) MB"
}

python3 "$here/gen_sources.py" file "$tmp/n.ks" "$n"
python3 "$here/gen_sources.py" file "$tmp/2n.ks" "$((2 * n))"
b1=$(wc -c <"$tmp/n.ks"); b2=$(wc -c <"$tmp/2n.ks")
set -- $(measure "$ksc" --dump-ast "$tmp/n.ks"); t1=$1; m1=$2
set -- $(measure "$ksc" --dump-ast "$tmp/2n.ks"); t2=$1; m2=$2
report "dump-ast, one file, $n MB" "$b1" "$t1" "$m1"
report "dump-ast, one file, $((2 * n)) MB" "$b2" "$t2" "$m2"
echo "growth N -> 2N: $(echo "scale=2; $t2 / $t1" | bc)"
set -- $(measure "$ksc" "$tmp/n.ks"); report "check, one file, $n MB" "$b1" "$1" "$2"

python3 "$here/gen_sources.py" tree "$tmp/tf" "$f"
python3 "$here/gen_sources.py" tree "$tmp/t2f" "$((2 * f))"
c1=$(cat "$tmp"/tf/*/*/*.ks | wc -c); c2=$(cat "$tmp"/t2f/*/*/*.ks | wc -c)
set -- $(measure "$ksc" --dump-ast "$tmp/tf"); s1=$1; report "dump-ast, tree, $f files" "$c1" "$1" "$2"
set -- $(measure "$ksc" --dump-ast "$tmp/t2f"); s2=$1; report "dump-ast, tree, $((2 * f)) files" "$c2" "$1" "$2"
echo "growth F -> 2F: $(echo "scale=2; $s2 / $s1" | bc)"
