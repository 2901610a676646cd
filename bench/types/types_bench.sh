#!/bin/sh
# Times the road's checking step (types_bench) and the whole plain check (ksc)
# on generated programs of SCALE and 2 x SCALE (gen.py: SCALE 1 is about 15k
# lines), and prints the growth from one to the other (about 2.0 = linear).
#   bench/types/types_bench.sh [BIN_DIR] [SCALE]   defaults: build/bin 10
set -eu
bin=${1:-build/bin}
scale=${2:-10}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/gen.py" "$scale" > "$tmp/a.ks"
python3 "$here/gen.py" $((2 * scale)) > "$tmp/b.ks"
echo "scale $scale: $(wc -l < "$tmp/a.ks") lines"
"$bin/types_bench" "$tmp/a.ks"
echo "scale $((2 * scale)): $(wc -l < "$tmp/b.ks") lines"
"$bin/types_bench" "$tmp/b.ks"
for f in a b; do
  t0=$(date +%s.%N)
  "$bin/ksc" "$tmp/$f.ks" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "plain check $f: $(echo "$t1 - $t0" | bc) s"
done
