#!/bin/sh
# Every example (a file or a directory of modules) and benchmark program
# compiles: they are not goldens, so nothing else notices when a change to the
# checker refuses one of them.
# Usage: check_sources_compile.sh BIN_DIR PROJECT_DIR
bin=$1
root=$2
out=$(mktemp -d) || exit 2
trap 'rm -rf "$out"' EXIT
status=0
for f in "$root"/examples/*.ks "$root"/examples/*/ "$root"/bench/programs/*.ks; do
  if ! "$bin/ksc" --emit "$f" -o "$out/image.ksb" >"$out/log" 2>&1; then
    echo "does not compile: $f"
    cat "$out/log"
    status=1
  fi
done
exit $status
