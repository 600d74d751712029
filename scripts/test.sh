#!/usr/bin/env bash
# Checks the format of the sources, then builds tallix and runs its tests:
# the normal build and the ASan + UBSan build run every test; the
# ThreadSanitizer build runs the tests of the layers that run threads (os, rt,
# index, app) and the whole runs of the program. The normal build is also
# installed into a scratch prefix, as scripts/install.sh installs it.
# Prints a line per step, each failure in full, and ctest's summary; goes on
# after a failing step and ends with status 1 if any failed.
# Compiles and tests run side by side as far as the cores and the free memory
# allow (TALLIX_JOBS=N sets the number).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" --tests || exit 1
. "$root/scripts/lib.sh"
failed=()

# Memory a job takes, in MB, with a margin: the peak of one compile of the
# heaviest test source (index_ops_test.cc: 570 MB normal, 870 MB with ASan +
# UBSan, 600 MB with TSan), and of one test binary or whole run (up to 200 MB
# normal, 550 MB with ASan, 260 MB with TSan).
declare -A compile_mb=([normal]=800 [sanitize]=1200 [tsan]=850)
declare -A test_mb=([normal]=300 [sanitize]=700 [tsan]=400)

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
  pick_jobs "${compile_mb[$kind]}"
  echo "== $kind build: $dir ($jobs jobs: $jobs_note)"
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    memory_hint "$dir/build.log" "== $kind build: " "bash scripts/test.sh"
    failed+=("$kind build")
    return 1
  fi
}

# tests KIND TIMEOUT: runs ctest in build-test-KIND.
tests() {
  local kind=$1 dir="$root/build-test-$1" start=$SECONDS
  pick_jobs "${test_mb[$kind]}"
  echo "== $kind build: tests ($jobs at a time: $jobs_note)"
  # Passing tests are not listed one by one.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout "$2") |
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$'
  local rc=${PIPESTATUS[0]}
  echo "== $kind build: tests took $((SECONDS - start)) s"
  [ "$rc" = 0 ] || failed+=("$kind tests")
}

# install_check: the install step of the normal build into a scratch prefix;
# both programs must then run by name from another directory, and the manual
# pages must be there and format without a warning (where groff is present).
install_check() {
  local dir="$root/build-test-normal" prefix
  prefix=$(mktemp -d)
  echo "== install: cmake --install $dir --prefix $prefix"
  if (
    cmake --install "$dir" --prefix "$prefix" &&
      (cd "$prefix" && export PATH="$prefix/bin:$PATH" &&
        [ "$(command -v tallix)" = "$prefix/bin/tallix" ] && tallix --help &&
        [ "$(command -v tallix-look)" = "$prefix/bin/tallix-look" ] && tallix-look --help) &&
      for page in tallix tallix-look; do
        [ -f "$prefix/share/man/man1/$page.1" ] || { echo "no manual page $page.1"; exit 1; }
        if command -v groff >/dev/null; then
          warnings=$(groff -man -ww -z -Tutf8 "$prefix/share/man/man1/$page.1" 2>&1)
          [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
        fi
      done
  ) >"$dir/install.log" 2>&1; then
    echo "== install: tallix and tallix-look run by name from its bin; both manual pages there"
  else
    cat "$dir/install.log"
    failed+=(install)
  fi
  rm -rf "$prefix"
}

# The normal build compiles the benchmarks too, so that they keep building.
if build normal -DTALLIX_SANITIZE=OFF -DTALLIX_TSAN=OFF -DTALLIX_BENCH=ON; then
  tests normal 600
  install_check
fi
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
