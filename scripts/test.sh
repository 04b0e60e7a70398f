#!/usr/bin/env bash
# Sets up, then runs the test stages, each in a build tree of its own:
#   plain     the build of scripts/build.sh: the program, the lab, the benchmarks, the fuzz
#             targets (each run briefly); the suite too, unless "address" runs it
#   address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan)
#   thread    ThreadSanitizer, the tests that run threads (build-tsan)
# PARLOX_STAGES picks stages; the default is all three. With "address" among them the plain
# build builds and runs only the tests that cannot run under a sanitizer: the suite runs
# once, in the build that checks the most. Each stage ends with ctest's summary line on
# standard output, and its time on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
stages="${PARLOX_STAGES:-plain address thread}"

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

stage setup bash scripts/setup.sh
for s in $stages; do
  case "$s" in
    plain) stage plain plain ;;
    address | thread) stage "$s" bash scripts/sanitize.sh "$s" ;;
    *) echo "test: unknown stage $s" >&2; exit 2 ;;
  esac
done
