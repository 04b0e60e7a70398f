#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12 and cross-builds its libraries:
#   - the mingw-w64 cross compiler (g++ 12, POSIX threads) and Wine, from Debian's packages;
#   - OpenSSL 3, libsodium, miniupnpc and GoogleTest, built static for x86_64-w64-mingw32 from
#     Debian's source packages into $PARLOX_MINGW_CACHE/<package>-<source version> (default
#     /var/cache/parlox/mingw), outside any work tree, so every clone and every run reuses them;
#   - a boost/ include folder there that points at Debian's Boost headers (header-only use).
# The build (cmake/mingw-w64.cmake) finds them through $PARLOX_MINGW_CACHE/current, a file
# naming each library's folder. Idempotent: a built library is left alone.
set -euo pipefail

cache="${PARLOX_MINGW_CACHE:-/var/cache/parlox/mingw}"
jobs="${PARLOX_JOBS:-2}"
triple=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev autoconf automake libtool libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  [ "$(id -u)" = 0 ] || { echo "setup-windows: installing ${missing[*]} needs root" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# A private apt configuration for source packages, under the cache (apt-source.sh).
# shellcheck source=scripts/apt-source.sh
source "$(dirname "$0")/apt-source.sh"

# The source version the archive offers for a package (the newest of its entries).
source_version() { # <package>
  apt-get "${apt_opts[@]}" -qq source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

# Downloads and unpacks a source package into <dest>. When the .dsc is missing from the
# mirror (the security archive sometimes lists one that is not there yet) but the upstream
# tarball arrived, the tarball alone is unpacked.
unpack_source() { # <package> <dest>
  local work dsc orig
  work=$(mktemp -d "$cache/download.XXXXXX")
  (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$1") || true
  dsc=$(ls "$work/$1"_*.dsc 2>/dev/null | head -n 1 || true)
  rm -rf "$2"
  if [ -n "$dsc" ]; then
    dpkg-source --no-check -x "$dsc" "$2" >/dev/null
  else
    orig=$(ls "$work/$1"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)
    [ -n "$orig" ] || { echo "setup-windows: no source of $1 was downloaded" >&2; rm -rf "$work"; return 1; }
    mkdir -p "$2"
    tar -xf "$orig" -C "$2" --strip-components=1
  fi
  rm -rf "$work"
}

# Builds one library unless a build of the archive's version is present. When the archive
# cannot be reached, the newest build in the cache is used. Prints the install folder.
ensure() { # <package> <build function>
  local package=$1 build=$2 version prefix
  [ -z "$online" ] || version=$(source_version "$package")
  if [ -z "${version:-}" ]; then
    prefix=$(ls -d "$cache/$package"-*/.built 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$prefix" ] || { echo "setup-windows: no source of $package found and none built" >&2; return 1; }
    dirname "$prefix"
    return 0
  fi
  prefix="$cache/$package-$version"
  if [ ! -f "$prefix/.built" ]; then
    local start=$SECONDS src
    src=$(mktemp -d "$cache/src.XXXXXX")/$package-$version
    echo "setup-windows: building $package $version for $triple" >&2
    unpack_source "$package" "$src" >&2
    rm -rf "$prefix"
    (cd "$src" && "$build" "$prefix") >"$cache/$package-$version.log" 2>&1 ||
      { echo "setup-windows: $package failed, see $cache/$package-$version.log" >&2; tail -n 30 "$cache/$package-$version.log" >&2; return 1; }
    rm -rf "$(dirname "$src")"
    touch "$prefix/.built"
    echo "setup-windows: $package $version built in $((SECONDS - start)) s" >&2
  fi
  echo "$prefix"
}

# OpenSSL: static libraries only; Configure knows no-apps/no-docs only from 3.2 on, so the
# build stops at the libraries. The Windows certificate store is read by our own code.
build_openssl() { # <prefix>
  ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$1" --libdir=lib \
    no-shared no-tests no-module no-legacy no-engine no-dso no-ui-console no-async \
    no-capieng
  make -j "$jobs" build_libs
  make install_dev
}

# Debian's libsodium source is the upstream repository's tree, without a configure script.
build_libsodium() { # <prefix>
  [ -x configure ] || autoreconf -fi
  ./configure --host="$triple" --prefix="$1" --disable-shared --enable-static \
    --disable-ssp --disable-dependency-tracking
  make -j "$jobs"
  make install
}

# miniupnpc, for its UPnP IGD parsers: the static library and its headers, no programs.
build_miniupnpc() { # <prefix>
  cmake -S . -B build-mingw -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$triple-gcc-posix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" \
    -DCMAKE_INSTALL_LIBDIR=lib -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF \
    -DUPNPC_BUILD_SAMPLE=OFF
  cmake --build build-mingw -j "$jobs"
  cmake --install build-mingw
}

# GoogleTest and GoogleMock; the posix-threads compiler gives std::thread and std::mutex.
build_googletest() { # <prefix>
  cmake -S . -B build-mingw -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$triple-gcc-posix" -DCMAKE_CXX_COMPILER="$triple-g++-posix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF -DCMAKE_CXX_STANDARD=17
  cmake --build build-mingw -j "$jobs"
  cmake --install build-mingw
}

online=
apt_source_config "$cache/apt" && online=1 || echo "setup-windows: the archive cannot be reached; using the cached builds" >&2

openssl=$(ensure openssl build_openssl)
sodium=$(ensure libsodium build_libsodium)
miniupnpc=$(ensure miniupnpc build_miniupnpc)
gtest=$(ensure googletest build_googletest)

# Boost is used header-only: a folder holding only boost/, so that the cross compiler does
# not see the rest of /usr/include.
mkdir -p "$cache/boost-include"
ln -sfn /usr/include/boost "$cache/boost-include/boost"

cat >"$cache/current.cmake.tmp" <<EOF
set(PARLOX_MINGW_OPENSSL "$openssl")
set(PARLOX_MINGW_SODIUM "$sodium")
set(PARLOX_MINGW_MINIUPNPC "$miniupnpc")
set(PARLOX_MINGW_GTEST "$gtest")
set(PARLOX_MINGW_BOOST_INCLUDE "$cache/boost-include")
EOF
mv "$cache/current.cmake.tmp" "$cache/current.cmake"
echo "setup-windows: OpenSSL in $openssl, libsodium in $sodium, miniupnpc in $miniupnpc, GoogleTest in $gtest"
