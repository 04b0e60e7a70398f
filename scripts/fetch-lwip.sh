#!/usr/bin/env bash
# Fetches lwIP's source from Debian's source package and unpacks it under .cache/lwip, then
# makes a copy with our patches (src/netstack/lwip_patches, applied in name order) beside
# it, which is what the build compiles (src/netstack). The source is never committed. apt
# runs with a private configuration under .cache/apt (apt-source.sh). Idempotent: an
# unpacked tree and a patched copy are left alone.
#
# The patched copy is named after a hash of the patches, so that checkouts with different
# patches can share one .cache. With --print-tree the last line of output is the tree to
# build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
dest="$cache/lwip"
stamp="$dest/.unpacked"
patches="$root/src/netstack/lwip_patches"
print_tree=0
[ "${1:-}" = "--print-tree" ] && print_tree=1

# Messages go to stderr when the caller wants only the tree's path on stdout.
say() {
  if [ "$print_tree" = 1 ]; then echo "$@" >&2; else echo "$@"; fi
}

# The tree with our patches applied, made from the unpacked one when missing.
patched_tree() {
  local pristine list key tree work p
  pristine=$(cat "$stamp")
  mapfile -t list < <(LC_ALL=C find "$patches" -maxdepth 1 -name '*.patch' 2>/dev/null | LC_ALL=C sort)
  if [ "${#list[@]}" -eq 0 ]; then
    echo "$pristine"
    return
  fi
  key=$(cat "${list[@]}" | sha256sum | cut -c1-16)
  tree="$pristine-parlox-$key"
  if [ ! -f "$tree/.patched" ]; then
    work=$(mktemp -d "$dest/lwip-patching.XXXXXX")
    cp -a "$pristine/." "$work/"
    for p in "${list[@]}"; do
      if ! patch -d "$work" -p1 --batch --forward --quiet <"$p" >&2; then
        rm -rf "$work"
        echo "fetch-lwip: $(basename "$p") does not apply" >&2
        exit 1
      fi
    done
    touch "$work/.patched"
    rm -rf "$tree"
    mv "$work" "$tree"
    echo "fetch-lwip: ${#list[@]} patches applied in $tree" >&2
  fi
  echo "$tree"
}

finish() {
  local tree
  tree=$(patched_tree)
  if [ "$print_tree" = 1 ]; then echo "$tree"; else echo "fetch-lwip: building from $tree"; fi
  exit 0
}

if [ -f "$stamp" ] && [ -d "$(cat "$stamp")/src/core" ]; then
  say "fetch-lwip: source present in $(cat "$stamp")"
  finish
fi

command -v dpkg-source >/dev/null || { echo "fetch-lwip: dpkg-source missing (package dpkg-dev)" >&2; exit 1; }

mkdir -p "$dest"
# shellcheck source=scripts/apt-source.sh
source "$root/scripts/apt-source.sh"
apt_source_config "$cache/apt"
work=$(mktemp -d "$cache/lwip-download.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only lwip >&2)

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
trap - EXIT
rm -rf "$work"
say "fetch-lwip: lwIP $version unpacked in $target"
finish
