#!/usr/bin/env bash
# Builds tallix and runs every test: the normal build, then the ASan + UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" --tests
jobs=$(nproc)
for kind in normal sanitize; do
  dir="$root/build-test-$kind"
  san=OFF; [ "$kind" = sanitize ] && san=ON
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $kind build: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
