# lib.sh — Sourced first by the project cases, after TMP, BIN and SRC are set
# (the runner substitutes them in the case's script only). Makes git
# hermetic: no user or system configuration, a fixed identity and clock, so
# commit ids are the same on every machine. Repositories are made at run
# time under $TMP and named by path; nothing touches the network.
export HOME="$TMP/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=kestrune GIT_AUTHOR_EMAIL=ks@example.invalid
export GIT_COMMITTER_NAME=kestrune GIT_COMMITTER_EMAIL=ks@example.invalid
export GIT_AUTHOR_DATE="2026-01-01T00:00:00Z" GIT_COMMITTER_DATE="2026-01-01T00:00:00Z"
mkdir -p "$HOME"
KSC="$BIN/ksc"
REAL_GIT=$(command -v git)

# fixture NAME...: copies the case's fixture directories into $TMP.
fixture() { for f in "$@"; do cp -R "$SRC/$f" "$TMP/$f"; done; }
# repo DIR: makes DIR a repository of its files, one commit tagged v1.
repo() { "$REAL_GIT" -C "$1" init -q -b main && "$REAL_GIT" -C "$1" add -A && "$REAL_GIT" -C "$1" commit -qm v1 && "$REAL_GIT" -C "$1" tag v1; }
# commit DIR MESSAGE: commits every change of DIR.
commit() { "$REAL_GIT" -C "$1" add -A && "$REAL_GIT" -C "$1" commit -qm "$2"; }
# sha DIR [REV]: the commit id of REV (default HEAD) in DIR.
sha() { "$REAL_GIT" -C "$1" rev-parse "${2:-HEAD}"; }
# count_git: from here on, every git that ksc starts is logged to $TMP/git.log.
count_git() {
  mkdir -p "$TMP/wrap"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/git.log"\nexec "%s" "$@"\n' "$TMP" "$REAL_GIT" > "$TMP/wrap/git"
  chmod +x "$TMP/wrap/git"
  PATH="$TMP/wrap:$PATH"
  : > "$TMP/git.log"
}
# gits: prints how many gits ran since the last call, then forgets them.
gits() { n=$(wc -l < "$TMP/git.log"); echo "git runs: $((n))"; : > "$TMP/git.log"; }
# gitlog: prints the logged git commands, then forgets them.
gitlog() { sed 's/^/git /' "$TMP/git.log"; : > "$TMP/git.log"; }
# ks ARGS...: runs ksc with standard error joined to standard output, then
# prints its exit status.
ks() { "$KSC" "$@" 2>&1; echo "status $?"; }
# g ARGS...: git itself, never logged.
g() { "$REAL_GIT" "$@"; }
# manifest DIR TEXT: writes DIR/ks.toml (TEXT through printf %b, so \n and
# \t stand for a newline and a tab).
manifest() { mkdir -p "$1" && printf '%b' "$2" > "$1/ks.toml"; }
# trailer APP: sets off, len and magic from the last 20 bytes of APP.
trailer() {
  off=$(tail -c 20 "$1" | od -An -t u8 -N 8 | tr -d ' ')
  len=$(tail -c 12 "$1" | od -An -t u8 -N 8 | tr -d ' ')
  magic=$(tail -c 4 "$1")
}
# same A B LABEL: prints LABEL when files A and B hold the same bytes.
same() { if cmp -s "$1" "$2"; then echo "$3"; else echo "NOT: $3"; fi; }
# is A B LABEL: prints LABEL when the texts A and B are equal.
is() { if [ "$1" = "$2" ]; then echo "$3"; else echo "NOT: $3 ($1 vs $2)"; fi; }
# absent FILE: says whether FILE was left out.
absent() { if [ -e "$1" ]; then echo "$1 exists"; else echo "no $1"; fi; }
