#!/usr/bin/env bash
# Fetches lwIP's source from Debian's source package and unpacks it under .cache/lwip, where
# the build finds it (src/netstack). The source is never committed.
#
# apt runs with a private configuration: the deb-src entries are made from the system's own
# deb entries, and the package lists and the download cache live under .cache/apt, so the
# system's lists stay as they were. Idempotent: an unpacked tree is left alone.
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

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d" "$dest"

# deb-src twins of every deb entry the system has, one-line and deb822 forms alike.
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
rm -f "$apt_dir/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::Cache::archives=$apt_dir/archives"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)

apt-get "${apt_opts[@]}" -qq update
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
