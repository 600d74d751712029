#!/usr/bin/env bash
# Whole runs of tallix with piped keys on generated texts. In every round a
# run of tallix alternates with the shell pipeline a user might pick instead
# and with the floor of the run's files (io_floor.py: the text read once and
# every file the run leaves written once at its final size, committed at its
# close), on the same text: tallix, pipeline, floor in the even rounds, floor,
# pipeline, tallix in the odd ones. Two texts per size: the benchmark's own mix of
# short and paragraph-long lines (gen_corpus.py) and a book-like text
# (gen_corpus.py --book: paragraphs wrapped at 60 to 80 columns). Two file
# systems: the disk (a scratch directory under DISK_DIR, default /tmp) and
# tmpfs (under SHM_DIR, default /dev/shm); the run's directory and TMPDIR
# (the index build's sort runs, sort's in the pipeline) are in the scratch
# directory of the file system measured. Per text, size and file system: the
# best wall time of each over the rounds, tallix/floor, tallix/pipeline and
# the highest peak resident memory of tallix; then 10 MB rounds of both
# texts with all three held to two cores (taskset -c 0,1), on each file
# system.
# Usage: bench/run_bench.sh path/to/tallix [sizes in MB...]   (default 1 10 50)
# ROUNDS (default 3) sets the number of rounds per line; FS (default
# "disk tmpfs") the file systems; TWO_CORES=0 leaves out the two-core lines.
# A size that does not fit (90 times its MB free) is skipped with a note.
# Needs /usr/bin/time (Debian package time), bc and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tallix=$(readlink -f "${1:?usage: bench/run_bench.sh path/to/tallix [sizes in MB...]}")
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50)
rounds=${ROUNDS:-3}
read -r -a systems <<<"${FS:-disk tmpfs}"
declare -A scratch
trap 'rm -rf "${scratch[@]}"' EXIT
for fs in "${systems[@]}"; do
  case $fs in
  disk) scratch[$fs]=$(mktemp -d -p "${DISK_DIR:-/tmp}") ;;
  tmpfs) scratch[$fs]=$(mktemp -d -p "${SHM_DIR:-/dev/shm}") ;;
  *)
    echo "run_bench.sh: FS names disk and tmpfs, not $fs" >&2
    exit 2
    ;;
  esac
  mkdir "${scratch[$fs]}/tmp"
done
pipeline="LC_ALL=C tr -cs 'A-Za-z0-9#&@' '\n' <TEXT.txt | tr a-z A-Z | LC_ALL=C sort | uniq -c | LC_ALL=C sort -rn >base.txt"

# now: the wall clock in seconds.
now() {
  local t=$EPOCHREALTIME
  echo "${t/,/.}"
}

# min A B: the smaller of two times, B when A is empty.
min() {
  if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi
}

# clean DIR: removes what a run or the pipeline left in DIR, and the removal
# reaches the disk (sync) before the next clock starts: on a file system that
# discards freed blocks at its next journal commit, the removal of a run's 80
# times the text would otherwise be paid inside the next command.
clean() {
  (cd "$1" && rm -f ./*.dbf ./*.ntx t.txt stopw.txt wrdfrq.txt base.txt)
  sync
}

# run_tallix, run_pipeline, run_floor [PREFIX...]: one timed command of a
# round in $dir (line's variables), its best time kept in best_t, best_p,
# best_f.
run_tallix() {
  local t0 t1 kb f
  clean "$dir"
  t0=$(now)
  (cd "$dir" && TMPDIR="$top/tmp" /usr/bin/time -f '%M' -o "$top/mem" "$@" "$tallix" \
    <<<"x" >/dev/null)
  t1=$(now)
  best_t=$(min "$best_t" "$(echo "$t1 - $t0" | bc)")
  kb=$(cat "$top/mem")
  if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  # The floor takes the sizes of the files the run left from sparse files of
  # the same names, so that the run's files are gone before anything else.
  for f in "$dir"/*; do
    if [ -f "$f" ] && [ "${f##*/}" != TEXT.txt ]; then
      truncate -s "$(stat -c %s "$f")" "$dir/left/${f##*/}"
    fi
  done
}

run_pipeline() {
  local t0 t1
  clean "$dir"
  t0=$(now)
  (cd "$dir" && TMPDIR="$top/tmp" "$@" bash -c "$pipeline")
  t1=$(now)
  best_p=$(min "$best_p" "$(echo "$t1 - $t0" | bc)")
}

run_floor() {
  clean "$dir"
  best_f=$(min "$best_f" "$("$@" python3 "$here/io_floor.py" --quiet "$dir/left" 1)")
}

# line TEXT-KIND MB FS [PREFIX...]: the rounds of one text on one file
# system, printed as one line; PREFIX (taskset ...) goes before all three.
line() {
  local kind=$1 mb=$2 fs=$3
  shift 3
  local top=${scratch[$fs]}
  local dir="$top/$kind-$mb" best_t="" best_p="" best_f="" peak=0
  local label="${mb}MB"
  [ $# -eq 0 ] || label="${mb}MB,2cpu"
  local free
  free=$(df -Pm "$top" | awk 'NR == 2 { print $4 }')
  if [ "$free" -lt $((mb * 90)) ]; then
    printf '%-9s %-5s %-5s skipped: %s MB free in %s, a run needs about %s MB\n' "$label" "$kind" \
      "$fs" "$free" "$top" $((mb * 90))
    return
  fi
  mkdir -p "$dir/left"
  if [ "$kind" = book ]; then
    python3 "$here/gen_corpus.py" --book "$mb" >"$dir/TEXT.txt"
  else
    python3 "$here/gen_corpus.py" "$mb" >"$dir/TEXT.txt"
  fi
  ln "$dir/TEXT.txt" "$dir/left/TEXT.txt"
  # The floor writes as much as a run commits: the two take turns at going
  # first in a round, so that neither always meets the disk still busy with
  # the other's bytes.
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      run_tallix "$@"
      run_pipeline "$@"
      run_floor "$@"
    else
      run_floor "$@"
      run_pipeline "$@"
      run_tallix "$@"
    fi
  done
  local words=$(($(stat -c %s "$dir/left/wrdfrq.txt") / 165)) lines
  lines=$(wc -l <"$dir/TEXT.txt")
  printf '%-9s %-5s %-5s %8s %9.2f %10.2f %8.3f %12.2f %11.2f %8.1f %8s\n' "$label" "$kind" "$fs" \
    "$lines" "$best_t" "$best_p" "$best_f" "$(echo "$best_t / $best_f" | bc -l)" \
    "$(echo "$best_t / $best_p" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$words"
  rm -rf "$dir"
}

echo "# $(date '+%F %R'), $(nproc) cores, best of $rounds rounds (tallix, pipeline, floor in turn)"
for fs in "${systems[@]}"; do
  echo "# $fs: ${scratch[$fs]} ($(df -PT "${scratch[$fs]}" | awk 'NR == 2 { print $2 " on " $1 }'))"
done
printf '%-9s %-5s %-5s %8s %9s %10s %8s %12s %11s %8s %8s\n' size text fs lines tallix_s \
  pipeline_s floor_s tallix/floor tallix/pipe peak_MB words
for mb in "${sizes[@]}"; do
  for fs in "${systems[@]}"; do
    line gen "$mb" "$fs"
    line book "$mb" "$fs"
  done
done
if [ "${TWO_CORES:-1}" != 0 ]; then
  for fs in "${systems[@]}"; do
    line gen 10 "$fs" taskset -c 0,1
    line book 10 "$fs" taskset -c 0,1
  done
fi
