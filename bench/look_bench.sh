#!/usr/bin/env bash
# tallix-look on the files of one whole run of a generated text (default
# 10 MB): a common word's first 50 lines, all lines of the word whose count is
# nearest 50,000, --stats, --html; each the best wall time of ROUNDS (5)
# rounds beside the baseline `grep -n -w -i WORD t.txt` in the same run, and
# the highest peak resident memory of tallix-look. Then the analysis views
# (collocates of THE, the whole text's bigrams, keywords against a run of the
# book-like text of the same size) beside an awk script doing the same job
# over t.txt, with the peak memory of each view; and the concordance views
# (sorted, across a common word, a pattern) beside a Python script, with the
# peak memory of each.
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

# The analysis views beside awk doing the same job over t.txt: its words as
# the run cuts them (upper case, A-Z 0-9 # & @ kept, final S removed; the
# 1360-byte line and 150-byte word cuts left out), across line ends.
mkdir "$dir/book"
python3 "$here/gen_corpus.py" --book "$mb" >"$dir/book/TEXT.txt"
(cd "$dir/book" && "$tallix" <<<"x" >/dev/null)
words='function words(line,   t, n, i, w) {
  line = toupper(line); gsub(/\t/, " ", line); gsub(/[^A-Z0-9#&@ ]/, "", line)
  n = split(line, t, " "); k = 0
  for (i = 1; i <= n; i++) { w = t[i]; sub(/S+$/, "", w); if (w != "") tok[++k] = w }
  return k
}'
# Collocates of THE, span 5 left and 5 right, O >= 3, by log-Dice.
cat >"$dir/colloc.awk" <<AWK
$words
function centre(c, last,   p) {
  for (p = (c > 5 ? c - 5 : 0); p <= last; p++) if (p != c) o[ring[p % 11]]++
}
{ n = words(\$0); for (i = 1; i <= n; i++) { w = tok[i]; ring[j % 11] = w; f[w]++
    if (j >= 5 && ring[(j - 5) % 11] == "THE") centre(j - 5, j); j++ } }
END { for (c = (j > 5 ? j - 5 : 0); c < j; c++) if (ring[c % 11] == "THE") centre(c, j - 1)
  for (w in o) if (o[w] >= 3)
    printf "%s\t%d\t%.3f\n", w, o[w], 14 + log(2 * o[w] / (f["THE"] + f[w])) / log(2) }
AWK
# The 100 most frequent bigrams.
cat >"$dir/bigram.awk" <<AWK
$words
{ n = words(\$0); for (i = 1; i <= n; i++) { if (seen) b[prev " " tok[i]]++; prev = tok[i]; seen = 1 } }
END { for (g in b) if (b[g] >= 2) print b[g] "\t" g }
AWK
# Keywords of the first file against the second, G2 >= 6.63.
cat >"$dir/keywords.awk" <<AWK
$words
FNR == NR { n = words(\$0); for (i = 1; i <= n; i++) a[tok[i]]++; c += n; next }
{ n = words(\$0); for (i = 1; i <= n; i++) b[tok[i]]++; d += n }
END { for (w in b) if (!(w in a)) a[w] = 0
  for (w in a) { x = a[w]; y = b[w] + 0; e1 = c * (x + y) / (c + d); e2 = d * (x + y) / (c + d)
    g = 2 * ((x ? x * log(x / e1) : 0) + (y ? y * log(y / e2) : 0))
    if (g >= 6.63) printf "%s\t%d\t%d\t%.3f\n", w, x, y, g } }
AWK
# Best wall seconds of the view and of its awk twin, and the view's peak RSS.
view_row() {
  local name=$1 target=$2 baseline=$3
  shift 3
  local l b
  l=$(best "$@")
  b=$(best bash -c "$baseline")
  /usr/bin/time -f '%M' -o "$dir/rss" "$@" >/dev/null 2>&1
  printf '%-36s %10s %10s %10s %8d\n' "$name" "$l" "$b" "$target" $(($(tail -1 "$dir/rss") / 1024))
}
printf '\n%-36s %10s %10s %10s %8s\n' view look_s awk_s target_s peak_MB
view_row "--collocates the" 1 "awk -f colloc.awk t.txt | sort -t\$'\\t' -k3,3gr >/dev/null" \
  "$look" --collocates the
view_row "--ngrams 2 (top 100)" 2 "awk -f bigram.awk t.txt | sort -k1,1nr -k2 | head -100 >/dev/null" \
  "$look" --ngrams 2
view_row "--keywords (the book-like run)" 1 \
  "awk -f keywords.awk t.txt book/t.txt | sort -t\$'\\t' -k4,4gr >/dev/null" \
  "$look" --keywords "$dir/book"
# Concordance views, each beside a plain script doing the same job (the
# text's words as the run cuts them, the hits sorted by the next two words,
# each in a window of 80 columns), with tallix-look's peak memory of the row.
kwic='import re, sys
w = sys.argv[1].encode()
s = open("t.txt", "rb").read().replace(b"\r\n", b" ")
t = [(m.start(), m.end(), re.sub(rb"[^A-Z0-9#&@]", b"", m.group().upper()).rstrip(b"S"))
     for m in re.finditer(rb"\S+", s)]
t = [x for x in t if x[2]]
nxt = lambda i: t[i][2] if i < len(t) else b""
hits = sorted((i for i, x in enumerate(t) if x[2] == w), key=lambda i: (nxt(i + 1), nxt(i + 2), i))
out = sys.stdout.buffer
for i in hits:
    b, e = t[i][0], t[i][1]
    out.write(s[max(0, b - 36):b].rjust(36) + b"[" + s[b:e] + b"]" + s[e:e + 36] + b"\n")'
printf '\n%-36s %10s %10s %10s %8s\n' case look_s python_s target_s peak_MB
conc() {
  local name=$1 target=$2 base=$3
  shift 3
  local l p=-
  echo 0 >"$dir/peak"
  l=$(LOOK_PEAK=1 best "$look" "$@")
  [[ $base == - ]] || p=$(ROUNDS=1 best python3 -c "$kwic" "$base")
  printf '%-36s %10s %10s %10s %8d\n' "$name" "$l" "$p" "$target" $(($(cat "$dir/peak") / 1024))
}
conc "sorted by R1,R2: $mid ($midcount)" 0.2 "$mid" --sort R1,R2 "$mid"
conc "all of $common, 1000 wide" - - -w 1000 "$common"
conc "all of $common, sorted by L1" - - --sort L1 "$common"
conc "first 50 of every word, by R1,R2" - - -n 50 --sort R1,R2 '*'
conc "pattern ${mid:0:2}*" - - "${mid:0:2}*"
