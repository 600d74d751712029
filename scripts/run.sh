#!/usr/bin/env bash
# Builds tallix and tallix-look when needed and runs tallix in the current
# directory (the one holding the text); arguments go to tallix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
bash "$root/scripts/deps.sh"
. "$root/scripts/lib.sh"
# Missing or older than their sources: build first, and say so, since the
# screen stays blank meanwhile.
if programs_stale "$build"; then
  echo "tallix: building $build/tallix and $build/tallix-look ..." >&2
  build_programs "$build" || exit 1
fi
exec "$build/tallix" "$@"
