#!/bin/sh
# Times the engine benchmarks: 10^6 actor calls on one and two shards (beside
# lua5.4's coroutine round trips when installed) and 10^6 sends through a
# bounded mailbox, under both I/O back ends. usage: bench/engine.sh [BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build}/bin
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for name in call send; do "$bin/ksc" --emit "$here/engine/$name.ks" -o "$tmp/$name.ksb"; done

# Wall-clock seconds of the best of three runs of a command.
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

for io in uring epoll; do
  for shards in 1 2; do
    for name in call send; do
      k=$(best env KS_IO=$io KS_SHARDS=$shards "$bin/ksvm" "$tmp/$name.ksb")
      line="$name io=$io shards=$shards: ${k}s ($(echo "scale=0; $k * 1000000000 / 1000000" | bc) ns per message)"
      if [ "$name" = call ] && command -v lua5.4 >/dev/null; then
        l=$(best lua5.4 "$here/engine/call.lua")
        line="$line  lua5.4 coroutine ${l}s (ksvm/lua $(echo "scale=2; $k / $l" | bc))"
      fi
      echo "$line"
    done
  done
done
