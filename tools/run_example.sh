#!/bin/sh
# Compiles one example and runs it on the VM. When the compile reports errors,
# its diagnostics are shown and the script stops with the compiler's status.
bin=$1; src=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
"$bin/ksc" --emit "$src" -o "$tmp/a.ksb" || exit $?
"$bin/ksvm" "$tmp/a.ksb"
