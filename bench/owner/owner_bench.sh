#!/bin/sh
# Times the plain check (parse, types, ownership) on generated sources:
# N and 2N functions, loops nested 8, 12 and 16 deep, and M and 2M modules.
# Prints seconds per case and the growth from N to 2N (about 2.0 = linear).
#   bench/owner/owner_bench.sh [KSC] [N_FUNCS] [M_MODULES]   defaults: build/bin/ksc 2000 500
set -eu
ksc=${1:-build/bin/ksc}
n=${2:-2000}
m=${3:-500}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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

python3 "$here/gen_owner.py" funcs "$tmp/f1.ks" "$n"
python3 "$here/gen_owner.py" funcs "$tmp/f2.ks" $((2 * n))
t1=$(best_time "$ksc" "$tmp/f1.ks")
t2=$(best_time "$ksc" "$tmp/f2.ks")
echo "functions $n ($(wc -l < "$tmp/f1.ks") lines): $t1 s"
echo "functions $((2 * n)) ($(wc -l < "$tmp/f2.ks") lines): $t2 s  (growth $(echo "scale=2; $t2 / $t1" | bc))"
for d in 8 12 16; do
  python3 "$here/gen_owner.py" loops "$tmp/l$d.ks" "$d"
  echo "loops nested $d: $(best_time "$ksc" "$tmp/l$d.ks") s"
done
python3 "$here/gen_owner.py" modules "$tmp/m1" "$m"
python3 "$here/gen_owner.py" modules "$tmp/m2" $((2 * m))
t1=$(best_time "$ksc" "$tmp/m1")
t2=$(best_time "$ksc" "$tmp/m2")
echo "modules $m: $t1 s"
echo "modules $((2 * m)): $t2 s  (growth $(echo "scale=2; $t2 / $t1" | bc))"
