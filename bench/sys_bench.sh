#!/bin/sh
# The system benchmarks, each beside its reference in the same run:
#   fs.read_all of a 100 MB file beside cat
#   sha256 of 100 MB beside sha256sum
#   json.decode and json.encode of a 10 MB document beside Python's json
# usage: bench/sys_bench.sh [BUILD_DIR]   (default build/; needs bin/ksvm
# and bin/sys_programs). Prints best-of-five times and the ratios.
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build}/bin
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin/sys_programs" "$tmp"
head -c 100000000 /dev/urandom > "$tmp/big"
python3 "$here/gen_json.py" "$tmp/doc.json" 10000000

# Best of five wall-clock seconds of a command.
best() {
  b=
  for _ in 1 2 3 4 5; do
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

cat "$tmp/big" >/dev/null  # in the page cache for everyone
k=$(best "$bin/ksvm" "$tmp/read_all.ksb" "$tmp/big")
c=$(best cat "$tmp/big")
echo "fs.read_all 100 MB: ksvm ${k}s  cat ${c}s  (ksvm/cat $(ratio "$k" "$c"), target 1.2)"

k=$(best "$bin/ksvm" "$tmp/sha256.ksb" "$tmp/big")
c=$(best sha256sum "$tmp/big")
echo "sha256 100 MB: ksvm ${k}s  sha256sum ${c}s  (ksvm/sha256sum $(ratio "$k" "$c"), target 1.5)"

# In-process times of both directions, best of five, microseconds.
kd= ; ke=
for _ in 1 2 3 4 5; do
  set -- $("$bin/ksvm" "$tmp/json.ksb" "$tmp/doc.json")
  if [ -z "$kd" ] || [ "$1" -lt "$kd" ]; then kd=$1; fi
  if [ -z "$ke" ] || [ "$2" -lt "$ke" ]; then ke=$2; fi
done
set -- $(python3 - "$tmp/doc.json" <<'PY'
import json, sys, time
s = open(sys.argv[1]).read()
bd = be = None
for _ in range(5):
    t0 = time.perf_counter(); o = json.loads(s); t1 = time.perf_counter()
    json.dumps(o, separators=(",", ":")); t2 = time.perf_counter()
    bd = t1 - t0 if bd is None else min(bd, t1 - t0)
    be = t2 - t1 if be is None else min(be, t2 - t1)
print(int(bd * 1e6), int(be * 1e6))
PY
)
echo "json.decode 10 MB: ksvm ${kd}us  python ${1}us  (ksvm/python $(ratio "$kd" "$1"), target 1.0)"
echo "json.encode 10 MB: ksvm ${ke}us  python ${2}us  (ksvm/python $(ratio "$ke" "$2"), target 1.0)"
