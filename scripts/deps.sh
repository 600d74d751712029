#!/usr/bin/env bash
# Installs what building and testing tallix needs, on a fresh Debian machine.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# The sanitizer runtimes (ASan, UBSan, TSan) come with the compiler's
# support library, which g++ brings.
if command -v gcc >/dev/null; then
  for lib in asan ubsan tsan; do
    if ! gcc -print-file-name="lib$lib.so" | grep -q /; then
      need+=("libgcc-$(gcc -dumpversion | cut -d. -f1)-dev")
      break
    fi
  done
fi
if [ "${1:-}" = "--tests" ]; then
  command -v clang-format >/dev/null || need+=(clang-format)
  command -v tmux >/dev/null || need+=(tmux)
  /usr/bin/python3 -c 'import dbfread' 2>/dev/null || need+=(python3-dbfread)
  [ -x /usr/lib/chromium/chromium ] || need+=(chromium)  # the page test's browser
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
