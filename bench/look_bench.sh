#!/usr/bin/env bash
# tallix-look on the files of one whole run of a generated text (default
# 10 MB): a common word's first 50 lines, all lines of the word whose count is
# nearest 50,000, --stats, --html; each the best wall time of ROUNDS (5)
# rounds beside the baseline `grep -n -w -i WORD t.txt` in the same run, and
# the highest peak resident memory of tallix-look.
# Usage: bench/look_bench.sh path/to/tallix path/to/tallix-look [MB]
set -euo pipefail
tallix=$(readlink -f "${1:?path to tallix}")
look=$(readlink -f "${2:?path to tallix-look}")
mb=${3:-10}
rounds=${ROUNDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tallix-look-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
python3 "$here/gen_corpus.py" "$mb" >TEXT.txt
"$tallix" <<<"x" >/dev/null
tokens=$("$look" --stats | awk '/^tokens \(word/ {print $NF}')
common=$("$look" --tsv | awk -F'\t' 'NR == 2 {print $2}')
read -r mid midcount < <("$look" --tsv | awk -F'\t' 'NR > 1 {d = $3 - 50000; if (d < 0) d = -d;
  if (best == "" || d < best) {best = d; w = $2; c = $3}} END {print w, c}')
echo "text ${mb} MB, $tokens occurrences; common word $common, middle word $mid ($midcount)"

# Best wall seconds of $rounds runs of the command; its peak RSS in KB goes
# into the file "peak" when LOOK_PEAK is set.
best() {
  local b="" t0 t1 kb
  for ((r = 0; r < rounds; r++)); do
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$dir/rss" "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    kb=$(tail -1 "$dir/rss")
    if [[ -n ${LOOK_PEAK:-} ]] && ((kb > $(cat "$dir/peak"))); then echo "$kb" >"$dir/peak"; fi
    local s=$(((t1 - t0) / 1000))
    [[ -z $b || $s -lt $b ]] && b=$s
  done
  printf '%d.%06d' $((b / 1000000)) $((b % 1000000))
}
echo 0 >"$dir/peak"
printf '%-36s %10s %10s %10s\n' case look_s grep_s target_s
row() {
  local name=$1 target=$2 word=$3
  shift 3
  local l g
  l=$(LOOK_PEAK=1 best "$@")
  g=$(best grep -n -w -i "$word" t.txt)
  printf '%-36s %10s %10s %10s\n' "$name" "$l" "$g" "$target"
}
row "first 50 lines of $common" 0.020 "$common" "$look" -n 50 "$common"
row "all lines of $mid ($midcount)" 0.3 "$mid" "$look" --lines "$mid"
row "--stats" 0.5 "$common" "$look" --stats
row "--html" 2 "$common" "$look" --html "$dir/page.html"
echo "the page: $(($(stat -c %s "$dir/page.html") / 1024)) KB for a text of $(($(stat -c %s TEXT.txt) / 1024)) KB"
echo "peak memory of tallix-look: $(($(cat "$dir/peak") / 1024)) MB (target under 64 MB)"
