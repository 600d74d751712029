#!/usr/bin/env bash
# Builds tallix when needed and runs it in the current directory (the one holding the text).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
bash "$root/scripts/deps.sh"
# Missing or older than its sources: build first, and say so, since the screen
# stays blank meanwhile.
if [ ! -x "$build/tallix" ] ||
  [ -n "$(find "$root/src" "$root/CMakeLists.txt" -newer "$build/tallix" -print -quit)" ]; then
  echo "tallix: building $build/tallix ..." >&2
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLIX_TESTS=OFF &&
    cmake --build "$build" --target tallix; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  rm -f "$log"
  trap - EXIT
fi
exec "$build/tallix" "$@"
