#!/usr/bin/env bash
# Installs what building and testing tallix needs, on a fresh Debian machine.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
if [ "${1:-}" = "--tests" ]; then
  command -v tmux >/dev/null || need+=(tmux)
  /usr/bin/python3 -c 'import dbfread' 2>/dev/null || need+=(python3-dbfread)
  [ -x /usr/lib/chromium/chromium ] || need+=(chromium)  # the page test's browser
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
