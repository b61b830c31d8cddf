#!/usr/bin/env bash
# Whole-tool timings of kelposh against zip and unzip, side by side on this
# machine's real files, in a temporary directory removed at the end:
#
#   import  "import **" of a copy of /usr/include     vs  zip -r -q -6
#   export  "export **" into a tree of its directories vs  unzip -q
#   scale   "import **" of 10,000 and 20,000 small files from /usr/share/doc
#           and /usr/share/man: the time ratio and each run's peak memory
#
# Each time is the best of REPS runs (default 3) of /usr/bin/time's elapsed
# seconds; memory is its maximum resident set size. Every exported tree is
# compared with its source, so a fast wrong answer shows as a failure.
#
# usage: bench/tool_bench.sh <kelposh binary>
set -euo pipefail

kelposh="$(realpath "${1:?usage: tool_bench.sh <kelposh binary>}")"
reps="${REPS:-3}"
for tool in zip unzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "tool_bench: $tool is missing" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelpo-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# Runs "$@" in directory $1 once, prints "seconds maxrss_kb".
run_once() {
  local dir="$1"; shift
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$tmp/time.out" "$@" >/dev/null 2>&1)
  cat "$tmp/time.out"
}

# best <dir> <prepare-command> <command...>: the best of $reps runs, each after
# the prepare command (which is not timed); prints "seconds maxrss_kb".
best() {
  local dir="$1" prep="$2"; shift 2
  local t m bt="" bm=0
  for _ in $(seq "$reps"); do
    eval "$prep"
    read -r t m < <(run_once "$dir" "$@")
    if [ -z "$bt" ] || awk "BEGIN{exit !($t < $bt)}"; then bt="$t"; fi
    [ "$m" -gt "$bm" ] && bm="$m"
  done
  echo "$bt $bm"
}

ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"inf\" }"; }
mb() { awk "BEGIN{ printf \"%.1f\", $1 / 1024 }"; }

# A script for the shell on stdin.
script() { printf '%s\nquit\n' "$1" > "$tmp/$2"; }
script "import **" import.cmd
script "export **" export.cmd

mirror_dirs() {  # mirror_dirs <src> <dst>: the directories of src, empty
  rm -rf "$2" && mkdir -p "$2"
  (cd "$1" && find . -type d -print0) | (cd "$2" && xargs -0 mkdir -p)
}

# --- import and export of a real tree -----------------------------------
src="$tmp/include"
cp -rL /usr/include "$src" 2>/dev/null || true
nfiles=$(find "$src" -type f | wc -l)
bytes=$(du -sb "$src" | cut -f1)
echo "tree: copy of /usr/include, $nfiles files, $bytes bytes"

read -r k_imp k_imp_m < <(best "$src" 'rm -f "$tmp/k.img"' \
  sh -c "\"$kelposh\" -c \"$tmp/k.img\" < \"$tmp/import.cmd\"")
read -r z_imp z_imp_m < <(best "$src" 'rm -f "$tmp/z.zip"' \
  zip -r -q -6 "$tmp/z.zip" .)
echo "image $(stat -c %s "$tmp/k.img") bytes, zip $(stat -c %s "$tmp/z.zip") bytes"

read -r k_exp k_exp_m < <(best "$tmp" 'mirror_dirs "$src" "$tmp/kout"' \
  sh -c "cd kout && \"$kelposh\" \"$tmp/k.img\" < \"$tmp/export.cmd\"")
read -r z_exp z_exp_m < <(best "$tmp" 'rm -rf "$tmp/zout"' \
  unzip -q "$tmp/z.zip" -d "$tmp/zout")
# Names over 31 bytes come back shortened ("Only in" both sides); a file
# that comes back with other contents is a fault.
bad=$(diff -rq "$src" "$tmp/kout" 2>/dev/null | grep -c '^Files .* differ$' || true)
[ "$bad" -eq 0 ] || echo "EXPORT FAULT: $bad files differ from their source"

# --- scale: 10,000 and 20,000 small files --------------------------------
find /usr/share/doc /usr/share/man -type f -size -64k 2>/dev/null | LC_ALL=C sort \
  > "$tmp/small.list"
have=$(wc -l < "$tmp/small.list")
declare -A s_t s_m z_t
for n in 10000 20000; do
  if [ "$have" -lt "$n" ]; then
    echo "scale: only $have small files, $n wanted"; continue
  fi
  d="$tmp/s$n"
  mkdir -p "$d"
  head -n "$n" "$tmp/small.list" | tar -cf - --no-recursion -T - 2>/dev/null \
    | tar -xf - -C "$d"
  read -r t m < <(best "$d" 'rm -f "$tmp/s.img"' \
    sh -c "\"$kelposh\" -c \"$tmp/s.img\" < \"$tmp/import.cmd\"")
  s_t[$n]=$t; s_m[$n]=$m
  read -r t _ < <(best "$d" 'rm -f "$tmp/s.zip"' zip -r -q -6 "$tmp/s.zip" .)
  z_t[$n]=$t
  rm -rf "$d"
done

# --- summary ---------------------------------------------------------------
echo
printf '%-28s %10s %10s %12s %10s\n' "whole tool" "kelposh s" "zip s" "ratio k/zip" "peak MB"
printf '%-28s %10s %10s %12s %10s\n' "import ** (/usr/include)" "$k_imp" "$z_imp" \
  "$(ratio "$k_imp" "$z_imp")" "$(mb "$k_imp_m")"
printf '%-28s %10s %10s %12s %10s\n' "export ** vs unzip" "$k_exp" "$z_exp" \
  "$(ratio "$k_exp" "$z_exp")" "$(mb "$k_exp_m")"
for n in 10000 20000; do
  [ -n "${s_t[$n]:-}" ] || continue
  printf '%-28s %10s %10s %12s %10s\n' "import ** ($n small)" "${s_t[$n]}" \
    "${z_t[$n]}" "$(ratio "${s_t[$n]}" "${z_t[$n]}")" "$(mb "${s_m[$n]}")"
done
if [ -n "${s_t[10000]:-}" ] && [ -n "${s_t[20000]:-}" ]; then
  echo "scale: 20,000 / 10,000 files time ratio $(ratio "${s_t[20000]}" "${s_t[10000]}")" \
    "(goal <= 2.2), peak $(mb "${s_m[20000]}") MB (goal < 256)"
fi
echo "goals: import and export ratios <= 1.00"
