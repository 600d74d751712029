#!/usr/bin/env bash
# Builds tallix and runs it in the current directory (the one holding the text).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLIX_TESTS=OFF >/dev/null
cmake --build "$root/build" --target tallix >/dev/null
exec "$root/build/tallix"
