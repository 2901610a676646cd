#!/bin/sh
# Times ksvm on the benchmark images beside lua5.4 and luajit -joff (when
# installed) and prints the ratios. usage: bench/run.sh [BUILD_DIR]
# (default build/; the tree must hold bin/ksvm and bin/mkimage).
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build}/bin
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for name in fib loop; do "$bin/mkimage" $name "$tmp/$name.ksb"; done

# Best of three wall-clock seconds of a command; its exit status is ignored.
best() {
  b=
  for _ in 1 2 3; do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

for name in fib loop; do
  k=$(best "$bin/ksvm" "$tmp/$name.ksb")
  line="$name: ksvm ${k}s"
  if command -v lua5.4 >/dev/null; then
    l=$(best lua5.4 "$here/$name.lua")
    line="$line  lua5.4 ${l}s (ksvm/lua $(echo "scale=2; $k / $l" | bc))"
  fi
  if command -v luajit >/dev/null; then
    j=$(best luajit -joff "$here/$name.lua")
    line="$line  luajit -joff ${j}s (ksvm/luajit $(echo "scale=2; $k / $j" | bc))"
  fi
  echo "$line"
done
