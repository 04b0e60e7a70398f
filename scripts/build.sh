#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hits across clones in other folders: paths below the tree are hashed relative to it.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# PARLOX_PLAIN_SUITE=OFF leaves the tests to the AddressSanitizer build (scripts/test.sh);
# it is set on every run, so the next plain build builds the whole suite again.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLOX_WERROR=ON \
      -DPARLOX_PLAIN_SUITE="${PARLOX_PLAIN_SUITE:-ON}" >/dev/null
cmake --build build -j "${PARLOX_JOBS:-2}" "$@"
