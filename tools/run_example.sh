#!/bin/sh
# Runs one example along the longest road the toolchain has: compile and run it
# on the VM when both programs can, else check it and print its syntax tree or
# tokens.
bin=$1; src=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
if [ -x "$bin/ksvm" ] && "$bin/ksc" --emit "$src" -o "$tmp/a.ksb" 2>"$tmp/err"; then
  exec "$bin/ksvm" "$tmp/a.ksb"
fi
if "$bin/ksc" --dump-ast "$src" 2>/dev/null; then exit 0; fi
exec "$bin/ksc" --dump-tokens "$src"
