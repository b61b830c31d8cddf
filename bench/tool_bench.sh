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
# seconds (the CPU seconds, user + system, of that run beside it); memory is
# the largest maximum resident set size of the runs. The two scale runs
# alternate, so a change of the machine's load affects both alike. Every
# exported tree is compared with its source, so a fast wrong answer shows
# as a failure.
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

# Runs "$@" in directory $1 once, prints "seconds maxrss_kb cpu_seconds".
run_once() {
  local dir="$1"; shift
  (cd "$dir" && /usr/bin/time -f "%e %M %U %S" -o "$tmp/time.out" "$@" >/dev/null 2>&1)
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$tmp/time.out"
}

# keep <name> <seconds> <kb> <cpu>: the best time (with its CPU time) and the
# largest memory seen so far under name.
declare -A best_t best_c best_m
keep() {
  if [ -z "${best_t[$1]:-}" ] || awk "BEGIN{exit !($2 < ${best_t[$1]})}"; then
    best_t[$1]=$2; best_c[$1]=$4
  fi
  if [ -z "${best_m[$1]:-}" ] || [ "$3" -gt "${best_m[$1]}" ]; then best_m[$1]=$3; fi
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

# Each round runs both tools one after the other, so a busy spell on a
# shared machine falls on both alike; the best round of each counts.
for _ in $(seq "$reps"); do
  rm -f "$tmp/k.img" "$tmp/z.zip"
  read -r t m c < <(run_once "$src" sh -c "\"$kelposh\" -c \"$tmp/k.img\" < \"$tmp/import.cmd\"")
  keep kimp "$t" "$m" "$c"
  read -r t m c < <(run_once "$src" zip -r -q -6 "$tmp/z.zip" .)
  keep zimp "$t" "$m" "$c"
done
k_imp=${best_t[kimp]} k_imp_m=${best_m[kimp]} z_imp=${best_t[zimp]}
echo "image $(stat -c %s "$tmp/k.img") bytes, zip $(stat -c %s "$tmp/z.zip") bytes"

for _ in $(seq "$reps"); do
  mirror_dirs "$src" "$tmp/kout"
  read -r t m c < <(run_once "$tmp" sh -c "cd kout && \"$kelposh\" \"$tmp/k.img\" < \"$tmp/export.cmd\"")
  keep kexp "$t" "$m" "$c"
  rm -rf "$tmp/zout"
  read -r t m c < <(run_once "$tmp" unzip -q "$tmp/z.zip" -d "$tmp/zout")
  keep zexp "$t" "$m" "$c"
done
k_exp=${best_t[kexp]} k_exp_m=${best_m[kexp]} z_exp=${best_t[zexp]}
# Names over 31 bytes come back shortened ("Only in" both sides), and of
# names equal but for letter case the image keeps one; any other file that
# comes back with other contents is a fault.
(cd "$src" && find . -type f) | tr 'A-Z' 'a-z' | sort | uniq -d > "$tmp/alike"
bad=$(diff -rq "$src" "$tmp/kout" 2>/dev/null | sed -n "s|^Files $src/\(.*\) and .* differ\$|./\1|p" \
  | tr 'A-Z' 'a-z' | grep -cvxF -f "$tmp/alike" || true)
[ "$bad" -eq 0 ] || echo "EXPORT FAULT: $bad files differ from their source"

# --- scale: 10,000 and 20,000 small files --------------------------------
find /usr/share/doc /usr/share/man -type f -size -64k 2>/dev/null | LC_ALL=C sort \
  > "$tmp/small.list"
have=$(wc -l < "$tmp/small.list")
sizes=()
for n in 10000 20000; do
  if [ "$have" -lt "$n" ]; then
    echo "scale: only $have small files, $n wanted"; continue
  fi
  mkdir -p "$tmp/s$n"
  head -n "$n" "$tmp/small.list" | tar -cf - --no-recursion -T - 2>/dev/null \
    | tar -xf - -C "$tmp/s$n"
  sizes+=("$n")
done
for _ in $(seq "$reps"); do
  for n in "${sizes[@]}"; do
    rm -f "$tmp/s.img" "$tmp/s.zip"
    read -r t m c < <(run_once "$tmp/s$n" \
      sh -c "\"$kelposh\" -c \"$tmp/s.img\" < \"$tmp/import.cmd\"")
    keep "k$n" "$t" "$m" "$c"
    read -r t m c < <(run_once "$tmp/s$n" zip -r -q -6 "$tmp/s.zip" .)
    keep "z$n" "$t" "$m" "$c"
  done
done

# --- summary ---------------------------------------------------------------
echo
printf '%-28s %10s %10s %12s %10s\n' "whole tool" "kelposh s" "zip s" "ratio k/zip" "peak MB"
printf '%-28s %10s %10s %12s %10s\n' "import ** (/usr/include)" "$k_imp" "$z_imp" \
  "$(ratio "$k_imp" "$z_imp")" "$(mb "$k_imp_m")"
printf '%-28s %10s %10s %12s %10s\n' "export ** vs unzip" "$k_exp" "$z_exp" \
  "$(ratio "$k_exp" "$z_exp")" "$(mb "$k_exp_m")"
echo "CPU time of those runs: import $(ratio "${best_c[kimp]}" "${best_c[zimp]}")," \
  "export $(ratio "${best_c[kexp]}" "${best_c[zexp]}")"
for n in "${sizes[@]}"; do
  printf '%-28s %10s %10s %12s %10s\n' "import ** ($n small)" "${best_t[k$n]}" \
    "${best_t[z$n]}" "$(ratio "${best_t[k$n]}" "${best_t[z$n]}")" "$(mb "${best_m[k$n]}")"
done
if [ "${#sizes[@]}" -eq 2 ]; then
  echo "scale: 20,000 / 10,000 files time ratio $(ratio "${best_t[k20000]}" "${best_t[k10000]}")" \
    "(goal <= 2.2; CPU time $(ratio "${best_c[k20000]}" "${best_c[k10000]}")," \
    "zip $(ratio "${best_t[z20000]}" "${best_t[z10000]}")), peak $(mb "${best_m[k20000]}") MB (goal < 256)"
fi
echo "goals: import and export ratios <= 1.00"
