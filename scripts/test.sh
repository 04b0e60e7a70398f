#!/usr/bin/env bash
# Sets up, builds and runs every test, then the same suite under sanitizers:
#   plain     the build of scripts/build.sh and every test, fuzz targets included
#   address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan)
#   thread    ThreadSanitizer, the tests that run threads (build-tsan)
# PARLOX_STAGES picks stages. The default is "plain" until both sanitizer stages have run
# green over the whole tree; "plain address thread" runs all three. Each stage ends with ctest's
# summary line on standard output, and its time on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
stages="${PARLOX_STAGES:-plain}"

stage() { # <name> <command...>
  local start=$SECONDS
  echo "=== stage $1"
  "${@:2}"
  echo "stage $1: $((SECONDS - start)) s" >&2
}

plain() {
  bash scripts/build.sh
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
