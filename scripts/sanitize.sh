#!/usr/bin/env bash
# Builds and runs the suite under sanitizers, each in a build tree of its own:
#   sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan)
#   sanitize.sh thread    ThreadSanitizer, the tests that run threads (build-tsan)
# No benchmarks, no warnings-as-errors (the plain build checks those; the sanitizers' own
# instrumentation makes g++ warn about code it rewrote). Ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs="${PARLOX_JOBS:-2}"

configure() { # <dir> <sanitizers>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARLOX_SANITIZE="$2" \
        -DPARLOX_BENCH=OFF -DPARLOX_WERROR=OFF >/dev/null
}

case "${1:-}" in
  address)
    configure build-asan address,undefined
    cmake --build build-asan -j "$jobs"
    cd build-asan
    # A leak is a finding too; the suppression file names only what is not ours.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/../scripts/sanitize/lsan.supp"
    ctest --output-on-failure --timeout 600
    ;;
  thread)
    configure build-tsan thread
    # The tests that run threads are declared so (THREADS in tests/CMakeLists.txt): the
    # target builds them and what they need, the label picks their cases.
    cmake --build build-tsan -j "$jobs" --target thread_tests
    cd build-tsan
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../scripts/sanitize/tsan.supp"
    ctest --output-on-failure --timeout 600 -L '^threads$'
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
