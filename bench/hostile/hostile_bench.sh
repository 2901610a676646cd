#!/bin/sh
# Times the compiler on the hostile shapes of gen_hostile.py at N and 2N
# and prints the growth (about 2.0 = linear) and peak memory of each. The
# plain check is the whole compile in memory, emission included.
#   bench/hostile/hostile_bench.sh [KSC]     default build/bin/ksc
set -eu
ksc=${1:-build/bin/ksc}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# best of three: "seconds peak_kb"
measure() {
  best=""
  mem=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$tmp/t" "$@" >/dev/null 2>&1 || true
    read -r t m <<EOF2
$(tail -1 "$tmp/t")
EOF2
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    mem=$m
  done
  echo "$best $mem"
}

shape() {  # shape N MODE...
  name=$1; n=$2; shift 2
  python3 "$here/gen_hostile.py" "$name" "$tmp/a.ks" "$n"
  python3 "$here/gen_hostile.py" "$name" "$tmp/b.ks" $((2 * n))
  set -- $(measure "$ksc" "$@" "$tmp/a.ks") $(measure "$ksc" "$@" "$tmp/b.ks")
  g=$(echo "scale=2; if ($1 > 0) $3 / $1 else 0" | bc)
  echo "$name N=$n: $1 s $2 KB; 2N: $3 s $4 KB; growth $g"
}

shape interp 4000
shape elseif 20000 --dump-ast
shape loops 4000
shape loops 4000 --dump-owner
shape lets 40000
shape undef 40000
shape variants 32000
shape lists 10000
shape iface 10000 --dump-owner
shape switch 2000
shape masks 2000
shape flatmasks 20000
shape trys 4000
shape returns 20000
shape breaks 20000
shape ifs 4000
shape whiles 4000
shape switches 2000
shape plus 40000
shape concat 40000
shape parens 10000
shape negs 10000
shape calls 5000
shape fields 20000
shape classes 10000
shape texts 100000
shape chains 5000
shape funcs 20000
