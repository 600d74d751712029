#!/usr/bin/env bash
# Checks the format of the sources, then builds tallix and runs its tests:
# the normal build and the ASan + UBSan build run every test; the
# ThreadSanitizer build runs the tests of the layers that run threads (prim,
# index, app) and the whole runs of the program.
# Prints a line per step, each failure in full, and ctest's summary; goes on
# after a failing step and ends with status 1 if any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" --tests || exit 1
jobs=$(nproc)
failed=()

echo "== format: clang-format --dry-run --Werror"
mapfile -t sources < <(cd "$root" && find src tests bench -name '*.cc' -o -name '*.h' | sort)
if (cd "$root" && clang-format --dry-run --Werror "${sources[@]}"); then
  echo "== format: ${#sources[@]} files clean"
else
  failed+=(format)
fi

# build KIND CMAKE-OPTIONS...: configures and builds build-test-KIND.
build() {
  local kind=$1 dir="$root/build-test-$1"
  shift
  echo "== $kind build: $dir"
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    failed+=("$kind build")
    return 1
  fi
}

# tests KIND TIMEOUT: runs ctest in build-test-KIND.
tests() {
  local kind=$1 dir="$root/build-test-$1" start=$SECONDS
  echo "== $kind build: tests"
  # Passing tests are not listed one by one.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout "$2") |
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$'
  local rc=${PIPESTATUS[0]}
  echo "== $kind build: tests took $((SECONDS - start)) s"
  [ "$rc" = 0 ] || failed+=("$kind tests")
}

# The normal build compiles the benchmarks too, so that they keep building.
build normal -DTALLIX_SANITIZE=OFF -DTALLIX_TSAN=OFF -DTALLIX_BENCH=ON && tests normal 600
build sanitize -DTALLIX_SANITIZE=ON -DTALLIX_TSAN=OFF && tests sanitize 600

# Every report of the thread sanitizer, from test binaries and from the
# program the whole-run tests start, goes to a file of its own: any file
# there fails the step, whatever the exit status of the process that wrote it.
# The countdown fault tests fail every 7th call only: under the sanitizer
# each of their hundreds of runs is slow.
if build tsan -DTALLIX_SANITIZE=OFF -DTALLIX_TSAN=ON; then
  logs="$root/build-test-tsan/tsan-reports"
  rm -rf "$logs" && mkdir -p "$logs"
  export TSAN_OPTIONS="log_path=$logs/report second_deadlock_stack=1" TALLIX_COUNTDOWN_STRIDE=7
  tests tsan 900
  unset TSAN_OPTIONS TALLIX_COUNTDOWN_STRIDE
  if compgen -G "$logs/report*" >/dev/null; then
    echo "== tsan build: sanitizer reports"
    cat "$logs"/report*
    failed+=("tsan reports")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all passed"
