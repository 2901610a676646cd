#!/bin/sh
# Times each Kestrune program of this folder (compiled with ksc --emit, run on
# ksvm) beside its Lua twin on lua5.4 and luajit -joff, all in one run, and
# prints the ratios (ksvm time / peer time, the median of alternating rounds
# with its min-max; below 1.0 means ksvm is faster; see pairs.py for
# KS_BENCH_PAIRS and KS_BENCH_CLOCK) and whether the outputs agree; then the
# start-up rows, the N->2N growth of mapdel and the wake-ups per hop of
# ping_shards; then that the resident set of rss.ks stays flat from 10^5 to
# 10^6 iterations, and the compiler: ksc --emit beside the plain check on the
# 2,000- and 4,000-function programs of bench/owner, with peak memory and the
# N->2N growth.
#   bench/programs/run.sh [BUILD_DIR] [NAME...]
# default build/ and the suite below; any other program of this folder by name.
# A missing lua5.4 or luajit is installed with apt-get when possible.
# Each run is cut off after KS_BENCH_TIMEOUT seconds (default 300).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
[ $# -gt 0 ] && shift
bin=$build/bin
names=${*:-"bintrees nbody eigennorm fannkuch wordfreq strbuild mapdel fib iface ping_local ping_shards"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for peer in lua5.4 luajit; do
  if ! command -v $peer >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    pkg=$peer
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkg >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null 2>&1; DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkg >/dev/null 2>&1; } || true
  fi
done

python3 "$here/pairs.py" "$bin" "$tmp" $names

ratio() {
  echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'
}

# Resident set of rss.ks at 10^5 and 10^6 iterations (KiB, from time -f %M).
if "$bin/ksc" --emit "$here/rss.ks" -o "$tmp/rss.ksb" 2>/dev/null && [ -x /usr/bin/time ]; then
  r1=$(/usr/bin/time -f %M "$bin/ksvm" "$tmp/rss.ksb" 100000 2>&1 >/dev/null | tail -1)
  r2=$(/usr/bin/time -f %M "$bin/ksvm" "$tmp/rss.ksb" 1000000 2>&1 >/dev/null | tail -1)
  echo "rss: print(\"x\" .. int_to_text(i)): ${r1} KiB after 10^5, ${r2} KiB after 10^6"
fi

# Compile speed: the plain check and ksc --emit on N and 2N generated functions.
gen=$here/../owner/gen_owner.py
python3 "$gen" funcs "$tmp/f1.ks" 2000
python3 "$gen" funcs "$tmp/f2.ks" 4000
measure() {  # seconds (best of three) and peak KiB of one command
  b=; m=
  for _ in 1 2 3; do
    s=$(date +%s.%N)
    mem=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; m=$mem; fi
  done
  echo "$b $m"
}
c1=$(measure "$bin/ksc" "$tmp/f1.ks"); c2=$(measure "$bin/ksc" "$tmp/f2.ks")
e1=$(measure "$bin/ksc" --emit "$tmp/f1.ks" -o "$tmp/f1.ksb"); e2=$(measure "$bin/ksc" --emit "$tmp/f2.ks" -o "$tmp/f2.ksb")
set -- $c1 $c2 $e1 $e2
echo "compile 2000 functions: check $1 s ($2 KiB), emit $5 s ($6 KiB), emit/check $(ratio "$5" "$1")"
echo "compile 4000 functions: check $3 s ($4 KiB), emit $7 s ($8 KiB), emit/check $(ratio "$7" "$3")"
echo "compile growth 2000->4000: check $(ratio "$3" "$1"), emit $(ratio "$7" "$5")"
