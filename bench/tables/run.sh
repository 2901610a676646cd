#!/bin/sh
# The table benchmarks: inserts without a log (unindexed and indexed), 10^4
# durable one-row inserts beside sqlite3 in WAL mode with synchronous=FULL
# (installed with apt-get when missing), replay of a 10^6-record log against
# re-inserting its rows, 10^4 durable inserts from 8 actors on one shard and
# on four (fibers.ks), and 10^7 insert/delete pairs with 100 live rows.
# usage: bench/tables/run.sh [BUILD_DIR] [DATA_DIR]   (run by hand, not in make test)
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build}/bin
data=${2:-$(mktemp -d)}
mkdir -p "$data"
if ! command -v sqlite3 >/dev/null; then
  apt-get update -qq >/dev/null && apt-get install -y -qq sqlite3 >/dev/null
fi

"$bin/table_bench" insert 1000000

n=10000
ks=$("$bin/table_bench" durable $n "$data")
echo "$ks"
rm -f "$data/peer.db" "$data/peer.db-wal" "$data/peer.db-shm"
{
  echo "PRAGMA journal_mode=WAL;"
  echo "PRAGMA synchronous=FULL;"
  echo "CREATE TABLE t (n INTEGER, name TEXT);"
  i=1
  while [ $i -le $n ]; do
    echo "INSERT INTO t VALUES ($i, 'name-$i');"
    i=$((i + 1))
  done
} > "$data/peer.sql"
s=$(date +%s.%N)
sqlite3 "$data/peer.db" < "$data/peer.sql" >/dev/null
e=$(date +%s.%N)
sq=$(echo "$n / ($e - $s)" | bc)
kr=$(echo "$ks" | sed 's/.*, \([0-9]*\) rows\/s/\1/')
echo "sqlite3 (WAL, synchronous=FULL): $n one-row transactions, $sq rows/s; ksvm/sqlite3 $(echo "scale=2; $kr / $sq" | bc)"

# The same number of durable inserts from 8 actors: on one shard every
# insert is its own commit; on four, the inserts that reach shard 0
# together share one.
"$bin/ksc" --emit "$here/fibers.ks" -o "$data/fibers.ksb"
for shards in 1 4; do
  rm -rf "$data/f$shards"
  mkdir -p "$data/f$shards"
  s=$(date +%s.%N)
  KS_SHARDS=$shards KS_DATA="$data/f$shards" "$bin/ksvm" "$data/fibers.ksb" >/dev/null
  e=$(date +%s.%N)
  fr=$(echo "$n / ($e - $s)" | bc)
  echo "8 actors on $shards shard(s): $n durable inserts, $fr rows/s; ksvm/sqlite3 $(echo "scale=2; $fr / $sq" | bc)"
done

"$bin/table_bench" replay 1000000 "$data"
"$bin/table_bench" churn 10000000
