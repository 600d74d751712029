#!/usr/bin/env bash
# Builds tallix and tallix-look (Release, without the tests) and installs them
# with their manual pages into PREFIX/bin and PREFIX/share/man/man1; PREFIX is
# ~/.local unless given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: bash scripts/install.sh [PREFIX]    (default: ~/.local)"
case "${1:-}" in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if [ $# -gt 1 ] || [ "${1-x}" = "" ]; then
  echo "$usage" >&2
  exit 2
fi
prefix=${1:-$HOME/.local}
bash "$root/scripts/deps.sh"
. "$root/scripts/lib.sh"
echo "tallix: building $root/build/tallix and $root/build/tallix-look ..."
build_programs "$root/build" || exit 1
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd -P)
cmake --install "$root/build" --prefix "$prefix"

bin="$prefix/bin"
# Whether a directory of PATH is bin, however it is spelled.
on_path=no
IFS=: read -ra dirs <<<"${PATH:-}"
for d in "${dirs[@]}"; do
  if [ -n "$d" ] && [ -d "$d" ] && [ "$(cd "$d" && pwd -P)" = "$bin" ]; then
    on_path=yes
    break
  fi
done
if [ $on_path = no ]; then
  if [ "$bin" = "$(cd ~ && pwd -P)/.local/bin" ] && grep -qs '\.local/bin' ~/.profile; then
    echo "tallix: $bin is not on PATH yet; ~/.profile puts it there at your next login. Until then:"
  else
    echo "tallix: $bin is not on PATH; add it (to ~/.profile, say) to run tallix and tallix-look by name:"
  fi
  echo "  export PATH=\"$bin:\$PATH\""
elif [ "$(command -v tallix)" != "$bin/tallix" ] || [ "$(command -v tallix-look)" != "$bin/tallix-look" ]; then
  echo "tallix: installed in $bin, but PATH finds $(command -v tallix) and $(command -v tallix-look) first"
else
  echo "tallix: installed in $bin: tallix and tallix-look run from any directory; see man tallix, man tallix-look"
fi
