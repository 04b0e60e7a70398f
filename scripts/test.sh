#!/usr/bin/env bash
# Sets up, builds and runs every test. Ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
# One test at a time: the interop tests start real peers (network namespaces, TUN devices,
# servers) that must not meet another test's.
ctest --output-on-failure --timeout 600
