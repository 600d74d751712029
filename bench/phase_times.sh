#!/usr/bin/env bash
# The phases of one whole run, read from the times of its file events: every
# open, commit, truncation and erase of a work file, with the seconds since
# the run began and since the event before (strace with a seccomp filter, so
# that the calls not traced run at full speed).
# Usage: bench/phase_times.sh path/to/tallix [size in MB, default 10]
# Needs strace (Debian package strace).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tallix=$(readlink -f "${1:?path to tallix}")
mb=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_corpus.py" "$mb" >"$work/TEXT.txt"
(cd "$work" && strace --seccomp-bpf -f -e trace=openat,fsync,unlink,ftruncate -ttt \
  -o "$work/trace" "$tallix" <<<"x" >/dev/null)
printf '%8s %8s  %s\n' at_s step_s event
grep -v -E '"/(lib|etc|proc|sys|usr)|"\."|ENOENT|exited|resumed' "$work/trace" |
  awk 'NR == 1 { start = $2; last = $2 }
       { sub(/^[0-9]+ +/, ""); t = $1; $1 = ""; printf "%8.3f %8.3f %s\n", t - start, t - last, $0; last = t }'
