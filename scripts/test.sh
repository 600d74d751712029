#!/usr/bin/env bash
# Builds tallix and runs every test: the normal build, then the ASan + UBSan build.
# Prints a line per build, each failure in full, and ctest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" --tests
jobs=$(nproc)
for kind in normal sanitize; do
  dir="$root/build-test-$kind"
  san=OFF; [ "$kind" = sanitize ] && san=ON
  echo "== $kind build: $dir"
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=$san &&
    cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
  fi
  echo "== $kind build: tests"
  # Passing tests are not listed one by one.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) |
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$'
done
