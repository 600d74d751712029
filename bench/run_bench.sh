#!/usr/bin/env bash
# Whole runs of tallix with piped keys on generated texts, each run
# alternating with the shell pipeline a user might pick instead, on the same
# text. Two texts per size: the benchmark's own mix of short and paragraph-long
# lines (gen_corpus.py) and a book-like text (gen_corpus.py --book: paragraphs
# wrapped at 60 to 80 columns). Per text and size: the best wall time of each
# over the rounds, their ratio, and the highest peak resident memory of
# tallix; then a 10 MB round of both texts with tallix and the pipeline held
# to two cores (taskset -c 0,1).
# Usage: bench/run_bench.sh path/to/tallix [sizes in MB...]   (default 1 10 50)
# ROUNDS (default 3) sets the number of paired runs per line; TWO_CORES=0
# leaves out the two-core lines.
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

# line TEXT-KIND MB [PREFIX...]: the paired rounds of one text, printed as one
# line; PREFIX (taskset ...) goes before both commands.
line() {
  local kind=$1 mb=$2
  shift 2
  local dir="$work/$kind-$mb" best_t="" best_p="" peak=0 wall kb
  mkdir -p "$dir"
  if [ "$kind" = book ]; then
    python3 "$here/gen_corpus.py" --book "$mb" >"$dir/TEXT.txt"
  else
    python3 "$here/gen_corpus.py" "$mb" >"$dir/TEXT.txt"
  fi
  for ((r = 0; r < rounds; r++)); do
    # The files of the round before are removed, and the removal reaches the
    # disk (sync) before the clock starts: on a file system that discards
    # freed blocks at its next journal commit, the removal of a round's
    # 80 times the text would otherwise be paid inside the next run.
    (cd "$dir" && rm -f ./*.dbf ./*.ntx t.txt wrdfrq.txt && sync &&
      /usr/bin/time -f '%e %M' -o "$work/t.tallix" "$@" "$tallix" <<<"x" >/dev/null)
    read -r wall kb <"$work/t.tallix"
    [ -z "$best_t" ] || [ "$(echo "$wall < $best_t" | bc)" = 1 ] && best_t=$wall
    [ "$kb" -gt "$peak" ] && peak=$kb
    (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/t.base" "$@" bash -c "$pipeline")
    read -r wall kb <"$work/t.base"
    [ -z "$best_p" ] || [ "$(echo "$wall < $best_p" | bc)" = 1 ] && best_p=$wall
  done
  local words=$(($(wc -c <"$dir/wrdfrq.txt") / 165)) lines
  lines=$(wc -l <"$dir/TEXT.txt")
  local label="${mb}MB"
  [ $# -eq 0 ] || label="${mb}MB,2cpu"
  printf '%-9s %-5s %8s %10s %12s %8.2f %10.1f %9s\n' "$label" "$kind" "$lines" "$best_t" \
    "$best_p" "$(echo "$best_t / $best_p" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$words"
  rm -rf "$dir"
}

printf '%-9s %-5s %8s %10s %12s %8s %10s %9s\n' size text lines tallix_s pipeline_s ratio \
  peak_MB words
for mb in "${sizes[@]}"; do
  line gen "$mb"
  line book "$mb"
done
if [ "${TWO_CORES:-1}" != 0 ]; then
  line gen 10 taskset -c 0,1
  line book 10 taskset -c 0,1
fi
