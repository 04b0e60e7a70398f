#!/usr/bin/env bash
# Sets up, then runs the test stages, each in a build tree of its own:
#   plain     the build of scripts/build.sh: the program, the lab, the benchmarks, the fuzz
#             targets (each run briefly); the suite too, unless "address" runs it
#   address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan)
#   thread    ThreadSanitizer, the tests that run threads (build-tsan)
#   windows   parlox.exe and the Windows tests, cross-built (build-windows) and run under Wine
# PARLOX_STAGES picks stages; the default runs all four, windows after plain (whose lab
# programs it serves). With "address" among the stages the plain build builds and runs only
# the tests that cannot run under a sanitizer: the suite runs once, in the build that checks
# the most ("plain windows" alone runs it in the plain build). Each stage ends with ctest's
# summary line on standard output, and its time on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
stages="${PARLOX_STAGES:-plain windows address thread}"

stage() { # <name> <command...>
  local start=$SECONDS
  echo "=== stage $1"
  "${@:2}"
  echo "stage $1: $((SECONDS - start)) s" >&2
}

plain() {
  local suite=ON
  [[ " $stages " == *" address "* ]] && suite=OFF
  PARLOX_PLAIN_SUITE=$suite bash scripts/build.sh
  # One test at a time: the interop tests start real peers (network namespaces, TUN devices,
  # servers) that must not meet another test's.
  (cd build && ctest --output-on-failure --timeout 600)
}

# The Windows build: only parlox.exe and the tests that run under Wine, in a temporary Wine
# prefix made without questions; the process tests serve the Linux tree's lab programs.
windows() {
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DPARLOX_WERROR=ON >/dev/null
  cmake --build build-windows -j "${PARLOX_JOBS:-2}"
  bash scripts/build.sh --target parlox-lab-service parlox-lab-release parlox-lab-moonlight >/dev/null
  local prefix
  prefix=$(mktemp -d /tmp/parlox-wine.XXXXXX)
  # One server for the whole stage (a program started just as an idle server exits can
  # fail), started before the prefix is made so that Wine's services start with it, their
  # output nowhere: started by a test, they would hold ctest's pipes open.
  WINEPREFIX="$prefix" wineserver -p
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
  local rc=0
  (cd build-windows && WINEPREFIX="$prefix" ctest --output-on-failure --timeout 600) || rc=$?
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  return "$rc"
}

stage setup bash scripts/setup.sh
for s in $stages; do
  case "$s" in
    plain) stage plain plain ;;
    windows) stage windows windows ;;
    address | thread) stage "$s" bash scripts/sanitize.sh "$s" ;;
    *) echo "test: unknown stage $s" >&2; exit 2 ;;
  esac
done
