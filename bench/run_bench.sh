#!/usr/bin/env bash
# Whole runs of tallix with piped keys on generated texts of 1, 10 and 50 MB,
# each beside the shell pipeline a user might otherwise pick, in the same run.
# Prints wall time and peak resident memory of each.
# Usage: bench/run_bench.sh path/to/tallix [sizes in MB...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tallix=$(readlink -f "${1:?path to tallix}")
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-6s %-10s %10s %12s\n' size what wall_s peak_MB
for mb in "${sizes[@]}"; do
  dir="$work/$mb"
  mkdir -p "$dir"
  python3 "$here/gen_corpus.py" "$mb" >"$dir/TEXT.txt"
  (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/t.tallix" "$tallix" <<<"x" >/dev/null)
  read -r wall kb <"$work/t.tallix"
  printf '%-6s %-10s %10s %12.1f\n' "${mb}MB" tallix "$wall" "$(echo "$kb / 1024" | bc -l)"
  /usr/bin/time -f '%e %M' -o "$work/t.base" bash -c \
    "LC_ALL=C tr -cs 'A-Za-z0-9#&@' '\n' <'$dir/TEXT.txt' | tr a-z A-Z | sort | uniq -c | sort -rn >'$dir/base.txt'"
  read -r wall kb <"$work/t.base"
  printf '%-6s %-10s %10s %12.1f\n' "${mb}MB" pipeline "$wall" "$(echo "$kb / 1024" | bc -l)"
  printf '%-6s %-10s %10s\n' "${mb}MB" words "$(wc -l <"$dir/wrdfrq.txt" 2>/dev/null || echo 0)"
  rm -rf "$dir"
done
