#!/bin/sh
# The front end against its peers on one generated program, in one run:
# the plain check of bench/owner's N-function program against
# `gcc -fsyntax-only` and `luac5.4 -p` on the same program written in C and
# Lua (shared/bench/peer_sources.py), peak memory as a multiple of the
# source, token-dump throughput, and the growth from N to 2N of every phase.
#   bench/frontend.sh [KSC] [N] [PEERS_SCRIPT]
#   defaults: build/bin/ksc 2000 ../shared/bench/peer_sources.py
set -eu
ksc=${1:-build/bin/ksc}
n=${2:-2000}
peers=${3:-../shared/bench/peer_sources.py}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# best of seven: "seconds peak_kb" (bench/measure.py: nanosecond clock,
# per-child peak from wait4)
measure() { python3 "$here/measure.py" 7 "$@"; }
ratio() { echo "scale=3; if ($2 > 0) $1 / $2 else 0" | bc; }

python3 "$here/owner/gen_owner.py" funcs "$tmp/a.ks" "$n"
python3 "$here/owner/gen_owner.py" funcs "$tmp/b.ks" $((2 * n))
bytes=$(wc -c < "$tmp/a.ks")
echo "program: $n functions, $(wc -l < "$tmp/a.ks") lines, $bytes bytes"

set -- $(measure "$ksc" "$tmp/a.ks")
check=$1
peak=$2
echo "plain check: $check s, peak $peak KB ($(ratio $((peak * 1024)) "$bytes")x the source)"

if [ -f "$peers" ]; then
  python3 "$peers" "$n" "$tmp/peer"
  if command -v gcc >/dev/null; then
    set -- $(measure gcc -fsyntax-only "$tmp/peer/p.c")
    echo "gcc -fsyntax-only: $1 s  (check / gcc = $(ratio "$check" "$1"))"
  fi
  if command -v luac5.4 >/dev/null; then
    set -- $(measure luac5.4 -p "$tmp/peer/p.lua")
    echo "luac5.4 -p: $1 s  (check / luac = $(ratio "$check" "$1"))"
  else
    echo "luac5.4 -p: not installed"
  fi
else
  echo "peers: $peers not found"
fi

set -- $(measure "$ksc" --dump-tokens "$tmp/a.ks")
echo "token dump: $1 s, $(echo "scale=1; if ($1 > 0) $bytes / 1048576 / $1 else 0" | bc) MB/s of source"

for mode in "" --dump-tokens --dump-ast --dump-owner; do
  set -- $(measure "$ksc" $mode "$tmp/a.ks") $(measure "$ksc" $mode "$tmp/b.ks")
  echo "growth ${mode:-check} N to 2N: $1 s -> $3 s ($(ratio "$3" "$1")x), peak $2 -> $4 KB"
done
