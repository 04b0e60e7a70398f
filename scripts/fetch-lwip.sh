#!/usr/bin/env bash
# Fetches lwIP's source from Debian's source package and unpacks it under .cache/lwip, where
# the build finds it (src/netstack). The source is never committed. apt runs with a private
# configuration under .cache/apt (apt-source.sh). Idempotent: an unpacked tree is left alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
dest="$cache/lwip"
stamp="$dest/.unpacked"

if [ -f "$stamp" ] && [ -d "$(cat "$stamp")/src/core" ]; then
  echo "fetch-lwip: source present in $(cat "$stamp")"
  exit 0
fi

command -v dpkg-source >/dev/null || { echo "fetch-lwip: dpkg-source missing (package dpkg-dev)" >&2; exit 1; }

mkdir -p "$dest"
# shellcheck source=scripts/apt-source.sh
source "$root/scripts/apt-source.sh"
apt_source_config "$cache/apt"
work=$(mktemp -d "$cache/lwip-download.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only lwip)

dsc=$(ls "$work"/lwip_*.dsc | head -n 1)
[ -n "$dsc" ] || { echo "fetch-lwip: no lwip source package was downloaded" >&2; exit 1; }
version=$(basename "$dsc" .dsc)
version=${version#lwip_}
upstream=${version%%-*}
case "$upstream" in
  2.1.3*) ;;
  *) echo "fetch-lwip: expected lwIP 2.1.3, the archive has $version" >&2; exit 1 ;;
esac

target="$dest/lwip-$version"
rm -rf "$target"
dpkg-source --no-check -x "$dsc" "$target" >/dev/null
[ -d "$target/src/core" ] || { echo "fetch-lwip: unpacked tree has no src/core" >&2; exit 1; }
echo "$target" >"$stamp"
echo "fetch-lwip: lwIP $version unpacked in $target"
