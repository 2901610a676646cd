#!/bin/sh
# tools/run_example.sh runs a clean example and, on a broken one, shows the
# compiler's diagnostics and stops with its status instead of running anything.
bin=$1; root=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
out=$(sh "$root/tools/run_example.sh" "$bin" "$root/examples/hello.ks") || { echo "hello failed"; exit 1; }
[ "$out" = "hello, world" ] || { echo "hello printed: $out"; exit 1; }
printf 'fn main() -> Int {\n  print(1 + "a")\n  return 0\n}\n' > "$tmp/broken.ks"
sh "$root/tools/run_example.sh" "$bin" "$tmp/broken.ks" >"$tmp/out" 2>"$tmp/err"
st=$?
[ "$st" = 1 ] || { echo "broken example: status $st, expected 1"; exit 1; }
[ ! -s "$tmp/out" ] || { echo "broken example wrote to stdout:"; cat "$tmp/out"; exit 1; }
grep -q 'error KS-E' "$tmp/err" || { echo "no diagnostic shown:"; cat "$tmp/err"; exit 1; }
exit 0
