#!/usr/bin/env bash
# Whole runs of tallix with piped keys on generated texts (default 1, 10 and
# 50 MB), each run alternating with the shell pipeline a user might pick
# instead, on the same text. Per size: the best wall time of each over the
# rounds, their ratio, and the highest peak resident memory of tallix.
# Usage: bench/run_bench.sh path/to/tallix [sizes in MB...]
# ROUNDS (default 3) sets the number of paired runs per size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tallix=$(readlink -f "${1:?path to tallix}")
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50)
rounds=${ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pipeline="LC_ALL=C tr -cs 'A-Za-z0-9#&@' '\n' <TEXT.txt | tr a-z A-Z | LC_ALL=C sort | uniq -c | LC_ALL=C sort -rn >base.txt"
printf '%-6s %10s %12s %8s %10s %9s\n' size tallix_s pipeline_s ratio peak_MB words
for mb in "${sizes[@]}"; do
  dir="$work/$mb"
  mkdir -p "$dir"
  python3 "$here/gen_corpus.py" "$mb" >"$dir/TEXT.txt"
  best_t="" best_p="" peak=0
  for ((r = 0; r < rounds; r++)); do
    # The files of the round before are removed, and the removal reaches the
    # disk (sync) before the clock starts: on a file system that discards
    # freed blocks at its next journal commit, the removal of a round's
    # 80 times the text would otherwise be paid inside the next run.
    (cd "$dir" && rm -f ./*.dbf ./*.ntx t.txt wrdfrq.txt && sync &&
      /usr/bin/time -f '%e %M' -o "$work/t.tallix" "$tallix" <<<"x" >/dev/null)
    read -r wall kb <"$work/t.tallix"
    [ -z "$best_t" ] || [ "$(echo "$wall < $best_t" | bc)" = 1 ] && best_t=$wall
    [ "$kb" -gt "$peak" ] && peak=$kb
    (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/t.base" bash -c "$pipeline")
    read -r wall kb <"$work/t.base"
    [ -z "$best_p" ] || [ "$(echo "$wall < $best_p" | bc)" = 1 ] && best_p=$wall
  done
  words=$(($(wc -c <"$dir/wrdfrq.txt") / 165))
  printf '%-6s %10s %12s %8.2f %10.1f %9s\n' "${mb}MB" "$best_t" "$best_p" \
    "$(echo "$best_t / $best_p" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$words"
  rm -rf "$dir"
done
