#!/usr/bin/env bash
# Whole-tool timings of kelposh against its peers, side by side on this
# machine's real files, in a temporary directory removed at the end:
#
#   import  "import **" of a copy of /usr/include   vs  tar cf - . | pigz -6
#                                                       (and at -p 1),
#                                                       7z a -tzip -mx=5 -mmt=on,
#                                                       zip -r -q -6
#   export  "export **" of the image made by import  vs  unzip -q of zip's archive
#
# kelposh runs at the default thread count and at KELPO_THREADS=1. Every
# round runs every tool once, in turn, so a busy spell on a shared machine
# falls on all alike; the figures are the medians over ROUNDS rounds
# (default 5) of /usr/bin/time's elapsed seconds and CPU seconds (user +
# system). A peer that is not installed is left out. The exported tree is
# compared with its source, so a fast wrong answer shows as a failure.
#
# usage: bench/tool_bench.sh <kelposh binary> [tree]   (tree: /usr/include)
set -euo pipefail

kelposh="$(realpath "${1:?usage: tool_bench.sh <kelposh binary> [tree]}")"
tree="${2:-/usr/include}"
rounds="${ROUNDS:-5}"
command -v /usr/bin/time >/dev/null || { echo "tool_bench: /usr/bin/time is missing" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelpo-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# run <name> <dir> <command...>: one timed run in dir, its wall and CPU
# seconds appended to $tmp/<name>.wall and .cpu.
run() {
  local name="$1" dir="$2"; shift 2
  (cd "$dir" && /usr/bin/time -f "%e %U %S" -o "$tmp/time.out" "$@" >/dev/null 2>&1) || true
  awk '{ print $1 }' "$tmp/time.out" >> "$tmp/$name.wall"
  awk '{ printf "%.2f\n", $2 + $3 }' "$tmp/time.out" >> "$tmp/$name.cpu"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }
have() { command -v "$1" >/dev/null; }

printf 'import **\nquit\n' > "$tmp/import.cmd"
printf 'export **\nquit\n' > "$tmp/export.cmd"

src="$tmp/src"
cp -rL "$tree" "$src" 2>/dev/null || true
echo "tree: copy of $tree, $(find "$src" -type f | wc -l) files, $(du -sb "$src" | cut -f1) bytes"
echo "threads: default $(nproc) online processors; rounds: $rounds"

for _ in $(seq "$rounds"); do
  rm -f "$tmp/k.img" "$tmp/k1.img"
  run kimp "$src" sh -c "\"$kelposh\" -c \"$tmp/k.img\" < \"$tmp/import.cmd\""
  run kimp1 "$src" sh -c "KELPO_THREADS=1 \"$kelposh\" -c \"$tmp/k1.img\" < \"$tmp/import.cmd\""
  if have pigz; then
    run pigz "$src" sh -c "tar cf - . | pigz -6 > \"$tmp/t.tgz\""
    run pigz1 "$src" sh -c "tar cf - . | pigz -6 -p 1 > \"$tmp/t1.tgz\""
  fi
  if have 7z; then rm -f "$tmp/s.zip"; run 7z "$src" 7z a -tzip -mx=5 -mmt=on "$tmp/s.zip" .; fi
  if have zip; then rm -f "$tmp/z.zip"; run zip "$src" zip -r -q -6 "$tmp/z.zip" .; fi
  cmp -s "$tmp/k.img" "$tmp/k1.img" || echo "IMPORT FAULT: the image differs at KELPO_THREADS=1"

  rm -rf "$tmp/kout" "$tmp/kout1" && mkdir "$tmp/kout" "$tmp/kout1"
  run kexp "$tmp/kout" sh -c "\"$kelposh\" \"$tmp/k.img\" < \"$tmp/export.cmd\""
  run kexp1 "$tmp/kout1" sh -c "KELPO_THREADS=1 \"$kelposh\" \"$tmp/k1.img\" < \"$tmp/export.cmd\""
  if have unzip && [ -f "$tmp/z.zip" ]; then
    rm -rf "$tmp/zout"; run unzip "$tmp" unzip -q "$tmp/z.zip" -d "$tmp/zout"
  fi
done

# Names over 31 bytes come back shortened ("Only in" both sides), and of
# names equal but for letter case the image keeps one; any other file that
# comes back with other contents is a fault.
(cd "$src" && find . -type f) | tr 'A-Z' 'a-z' | sort | uniq -d > "$tmp/alike"
for out in kout kout1; do
  bad=$(diff -rq "$src" "$tmp/$out" 2>/dev/null | sed -n "s|^Files $src/\(.*\) and .* differ\$|./\1|p" \
    | tr 'A-Z' 'a-z' | grep -cvxF -f "$tmp/alike" || true)
  [ "$bad" -eq 0 ] || echo "EXPORT FAULT ($out): $bad files differ from their source"
done
diff -rq "$tmp/kout" "$tmp/kout1" >/dev/null || echo "EXPORT FAULT: the trees differ at KELPO_THREADS=1"

w() { [ -s "$tmp/$1.wall" ] && median "$tmp/$1.wall" || echo 0; }
c() { [ -s "$tmp/$1.cpu" ] && median "$tmp/$1.cpu" || echo 0; }
echo
printf '%-34s %9s %9s\n' "median of $rounds rounds" "wall s" "CPU s"
for n in kimp:"kelposh import" kimp1:"kelposh import, 1 thread" pigz:"tar | pigz -6" \
         pigz1:"tar | pigz -6 -p 1" \
         7z:"7z a -tzip -mx=5 -mmt=on" zip:"zip -r -q -6" kexp:"kelposh export" \
         kexp1:"kelposh export, 1 thread" unzip:"unzip -q"; do
  key=${n%%:*}
  [ -s "$tmp/$key.wall" ] && printf '%-34s %9s %9s\n' "${n#*:}" "$(w "$key")" "$(c "$key")"
done
echo
echo "goals (met when the ratio is at most the bound):"
[ -s "$tmp/pigz.wall" ] && echo "  import / pigz wall          $(ratio "$(w kimp)" "$(w pigz)")   (<= 1.0)"
[ -s "$tmp/7z.wall" ] && echo "  import / 7-Zip wall         $(ratio "$(w kimp)" "$(w 7z)")   (<= 0.5)"
[ -s "$tmp/zip.wall" ] && echo "  import 1 thread / zip wall  $(ratio "$(w kimp1)" "$(w zip)")   (<= 0.8)"
echo "  import CPU / 1-thread CPU   $(ratio "$(c kimp)" "$(c kimp1)")   (<= 1.3)"
# The same ratio for a peer: how much more CPU the same work takes on this
# machine when every core is busy at once.
[ -s "$tmp/pigz1.cpu" ] && echo "  (pigz CPU / pigz -p 1 CPU   $(ratio "$(c pigz)" "$(c pigz1)"), the same measure for a peer)"
[ -s "$tmp/unzip.wall" ] && echo "  export / unzip wall         $(ratio "$(w kexp)" "$(w unzip)")   (<= 0.3)"
echo "  export 1 thread / unzip     $(ratio "$(w kexp1)" "$(w unzip)")"
