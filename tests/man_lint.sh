#!/usr/bin/env bash
# The manual page formats with no groff warning, names this version, and
# describes every command that the shell's help lists.
# Usage: man_lint.sh PAGE VERSION KELPOSH
set -euo pipefail
page=$1
version=$2
shell=$3
if ! command -v groff >/dev/null; then
  echo "groff missing: the manual page is not checked"
  exit 77
fi
warnings="$(groff -man -ww -z "$page" 2>&1)"
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
grep -q "^\.TH .*\"kelposh $version\"" "$page" ||
  { echo "the page's title line does not name version $version"; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The command words: help lists a command as its usage, a tab and what it
# does, beginning with the command in lower case.
words="$(cd "$tmp" && "$shell" -c x.img -e help |
  awk -F '\t' '/^[a-z]/ && NF > 1 { split($1, w, " "); print w[1] }')"
# The page's: the first word of each tag (the line after .TP) under COMMANDS.
described="$(awk '/^\.SH/ { in_cmds = ($2 == "COMMANDS") } \
  in_cmds && tag { gsub(/"/, "", $2); print $2 } { tag = in_cmds && /^\.TP/ }' "$page")"
missing=0
for w in $words; do
  grep -qxF -- "$w" <<<"$described" ||
    { echo "the page does not describe '$w'"; missing=1; }
done
exit $missing
