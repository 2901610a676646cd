#!/bin/sh
# Compile speed: the plain check and `ksc --emit` on bench/owner's N-function
# program and on twice that, best of five each. Prints seconds, peak memory,
# emit / check and the growth from N to 2N of both.
#   bench/owner/emit_bench.sh [KSC] [N]   defaults: build/bin/ksc 2000
set -eu
ksc=${1:-build/bin/ksc}
n=${2:-2000}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# best of five: "seconds peak_kb"
measure() {
  best=""
  mem=""
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f "%e %M" -o "$tmp/t" "$@" >/dev/null 2>&1 || true
    read -r t m < "$tmp/t"
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    if [ -z "$mem" ] || [ "$m" -gt "$mem" ]; then mem=$m; fi
  done
  echo "$best $mem"
}
ratio() { echo "scale=2; if ($2 > 0) $1 / $2 else 0" | bc; }

python3 "$here/gen_owner.py" funcs "$tmp/a.ks" "$n"
python3 "$here/gen_owner.py" funcs "$tmp/b.ks" $((2 * n))
set -- $(measure "$ksc" "$tmp/a.ks") $(measure "$ksc" "$tmp/b.ks")
ca=$1 cb=$3
echo "check $n: $1 s, peak $2 KB; $((2 * n)): $3 s, peak $4 KB (growth $(ratio "$3" "$1"))"
set -- $(measure "$ksc" --emit "$tmp/a.ks" -o "$tmp/a.img") \
       $(measure "$ksc" --emit "$tmp/b.ks" -o "$tmp/b.img")
echo "emit $n: $1 s, peak $2 KB; $((2 * n)): $3 s, peak $4 KB (growth $(ratio "$3" "$1"))"
echo "emit / check: $(ratio "$1" "$ca") at $n, $(ratio "$3" "$cb") at $((2 * n))"
