#!/usr/bin/env bash
# Does "import **" stay linear in the number of files, with flat memory?
# Builds trees of N and 2N small real files (default 100,000 and 200,000:
# files under 64 KiB from /usr/share/doc, /usr/share/man and /usr/include,
# copied round into directories of 500 until N are there), then imports
# each into a fresh image, the two sizes alternating, ROUNDS times (default
# 3). Reports the median wall and CPU seconds (/usr/bin/time) and the
# largest peak resident set size of each size, and the time ratio 2N / N.
# Goals: ratio at most 2.2, peak below 512 MB.
#
# usage: bench/scale_bench.sh <kelposh binary> [N]
set -euo pipefail

kelposh="$(realpath "${1:?usage: scale_bench.sh <kelposh binary> [N]}")"
n1="${2:-100000}"
n2=$((2 * n1))
rounds="${ROUNDS:-3}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelpo-scale-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

find /usr/share/doc /usr/share/man /usr/include -type f -size -64k 2>/dev/null \
  | LC_ALL=C sort > "$tmp/small.list"
have=$(wc -l < "$tmp/small.list")
[ "$have" -gt 0 ] || { echo "scale_bench: no small files found" >&2; exit 1; }

# make_tree <dir> <n>: n files, 500 to a directory, taken in turn from the list.
make_tree() {
  python3 - "$1" "$2" "$tmp/small.list" <<'PY'
import os, shutil, sys
top, n, listing = sys.argv[1], int(sys.argv[2]), sys.argv[3]
srcs = [l.rstrip("\n") for l in open(listing)]
for i in range(n):
    d = os.path.join(top, "d%04d" % (i // 500))
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    src = srcs[i % len(srcs)]
    try:
        shutil.copyfile(src, os.path.join(d, "%d_%s" % (i, os.path.basename(src))))
    except OSError:
        pass
PY
}
make_tree "$tmp/t$n1" "$n1"
make_tree "$tmp/t$n2" "$n2"
printf 'import **\nquit\n' > "$tmp/import.cmd"
echo "trees: $n1 and $n2 files ($(du -sb "$tmp/t$n1" | cut -f1) and $(du -sb "$tmp/t$n2" | cut -f1) bytes), $have distinct sources"

for _ in $(seq "$rounds"); do
  for n in "$n1" "$n2"; do
    rm -f "$tmp/s.img"
    (cd "$tmp/t$n" && /usr/bin/time -f "%e %U %S %M" -o "$tmp/time.out" \
      sh -c "\"$kelposh\" -c \"$tmp/s.img\" < \"$tmp/import.cmd\" > /dev/null")
    read -r e u s m < "$tmp/time.out"
    echo "$e" >> "$tmp/$n.wall"
    awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f\n", u + s }' >> "$tmp/$n.cpu"
    echo "$m" >> "$tmp/$n.rss"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for n in "$n1" "$n2"; do
  printf '%8d files: wall %7s s  CPU %7s s  peak %6.1f MB\n' "$n" "$(median "$tmp/$n.wall")" \
    "$(median "$tmp/$n.cpu")" "$(sort -n "$tmp/$n.rss" | tail -1 | awk '{ print $1 / 1024 }')"
done
awk -v a="$(median "$tmp/$n2.wall")" -v b="$(median "$tmp/$n1.wall")" \
  'BEGIN { printf "time ratio %s / %s files: %.2f (goal <= 2.2)\n", "'"$n2"'", "'"$n1"'", a / b }'
echo "peak goal: below 512 MB"
