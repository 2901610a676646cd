#!/bin/sh
# Times the engine benchmarks under both I/O back ends and prints the ratios
# they are held to, all measured in this one run:
#   - 10^6 actor calls on one and two shards; on one shard beside lua5.4's
#     coroutine resume/yield round trips (target: ksvm/lua at most 2);
#     and the latency of 10^5 calls timed one by one (percentiles, us);
#   - 10^6 sends through a bounded mailbox;
#   - 10,000 fibers sleeping on timers at once (wall time and how late the
#     timers woke their fibers: percentiles);
#   - a loopback echo server with 1,000 concurrent connections (one shard)
#     beside the minimal C epoll server echo_server.c (target: ksvm/C
#     throughput at least 0.5), with latency percentiles. The clients are
#     echo_client.c, started here, all on 127.0.0.1, bounded in messages and
#     in seconds.
# With BASE_BUILD_DIR, every ksvm measurement is also taken with that tree's
# ksvm (an older build), so before and after come from the same run.
# The machine's load moves every number: compare within one run only.
# ONLY="call sleep echo" (any of call, send, sleep, echo) runs only those.
# usage: bench/engine.sh [BUILD_DIR [BASE_BUILD_DIR]]
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build}/bin
base=${2:+$2/bin}
only=" ${ONLY:-call send sleep echo} "
conns=${ECHO_CONNS:-1000}
msgs=${ECHO_MSGS:-200}
limit=${ECHO_LIMIT:-60}
tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
for name in call call_lat send sleep echo; do "$bin/ksc" --emit "$here/engine/$name.ks" -o "$tmp/$name.ksb"; done
for name in echo_server echo_client; do ${CC:-cc} -O2 -Wall -Wextra -o "$tmp/$name" "$here/engine/$name.c"; done
# Each connection is a descriptor in the client and one in the server.
ulimit -n 8192 2>/dev/null || true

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

# Percentiles of the numbers on standard input, one a line.
pct() {
  sort -n | awk '{ a[NR] = $1 }
    END { if (NR) { m = int(NR * 0.5) + 1; t = int(NR * 0.99) + 1; if (t > NR) t = NR
                    printf "p50 %d p99 %d max %d", a[m], a[t], a[NR] } }'
}

# The ksvm builds to measure: "new" and, when given, "base".
vms="new:$bin/ksvm"
if [ -n "$base" ]; then vms="$vms base:$base/ksvm"; fi

# Whether the benchmark named $1 is to run.
want() { case $only in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

lua=
if want call && command -v lua5.4 >/dev/null; then lua=$(best lua5.4 "$here/engine/call.lua"); fi
for io in uring epoll; do
  for shards in 1 2; do
    for name in call send; do
      want $name || continue
      for v in $vms; do
        k=$(best env KS_IO=$io KS_SHARDS=$shards "${v#*:}" "$tmp/$name.ksb")
        line="$name ${v%%:*} io=$io shards=$shards: ${k}s ($(echo "scale=0; $k * 1000000000 / 1000000" | bc) ns per message)"
        if [ "$name" = call ] && [ "$shards" = 1 ] && [ -n "$lua" ]; then
          line="$line  lua5.4 coroutine ${lua}s  ksvm/lua $(echo "scale=2; $k / $lua" | bc) (target <= 2)"
        fi
        echo "$line"
      done
    done
  done
done

for io in uring epoll; do
  want call || break
  for shards in 1 2; do
    for v in $vms; do
      env KS_IO=$io KS_SHARDS=$shards "${v#*:}" "$tmp/call_lat.ksb" > "$tmp/lat" || true
      echo "call latency ${v%%:*} io=$io shards=$shards, us: $(pct < "$tmp/lat")"
    done
  done
done

for io in uring epoll; do
  want sleep || break
  for v in $vms; do
    # Wall and processor seconds (user + system) of the run.
    t=$(python3 -c 'import resource, subprocess, sys, time
s = time.time()
subprocess.run(sys.argv[2:], stdout=open(sys.argv[1], "w"))
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3fs wall, %.3fs cpu" % (time.time() - s, r.ru_utime + r.ru_stime))' "$tmp/late" env KS_IO=$io KS_SHARDS=1 "${v#*:}" "$tmp/sleep.ksb")
    echo "sleep ${v%%:*} io=$io: 10000 fibers, naps of 1..1000 ms: $t; woken late by us: $(pct < "$tmp/late")"
  done
done

# A free port on 127.0.0.1 (the kernel's choice; it may be taken again
# before the server binds it, so a server that fails to start is reported).
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a server command with a fresh port as its last argument, waits
# until it accepts, runs the clients against it, stops it. The client's
# line goes to $tmp/line, the throughput (msg/s) to $tmp/rate.
echo_run() {
  p=$(port)
  "$@" "$p" > /dev/null 2>&1 &
  server=$!
  i=0
  until python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$p" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -ge 100 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "server did not start: $*" > "$tmp/line"
      echo 0 > "$tmp/rate"
      kill "$server" 2>/dev/null || true
      wait "$server" 2>/dev/null || true
      server=
      return
    fi
    sleep 0.05
  done
  out=$("$tmp/echo_client" "$p" "$conns" "$msgs" 64 "$limit" || true)
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  echo "$out" > "$tmp/line"
  echo "$out" | sed -n 's/.*: \([0-9]*\) msg\/s.*/\1/p' > "$tmp/rate"
}

for io in uring epoll; do
  want echo || break
  echo_run "$tmp/echo_server"
  c=$(cat "$tmp/rate")
  echo "echo C epoll server, $conns connections x $msgs messages of 64 bytes: $(cat "$tmp/line")"
  for v in $vms; do
    echo_run env KS_IO=$io KS_SHARDS=1 "${v#*:}" "$tmp/echo.ksb"
    k=$(cat "$tmp/rate")
    line=$(cat "$tmp/line")
    r=$( [ "${c:-0}" -gt 0 ] && echo "scale=2; ${k:-0} / $c" | bc || echo "?")
    echo "echo ${v%%:*} io=$io shards=1: $line  ksvm/C $r (target >= 0.5)"
  done
done
