#!/usr/bin/env bash
# Runs a Windows program under Wine without a desktop and without questions: no Mono or
# Gecko installers, no debug channels. The prefix is $WINEPREFIX when set (the test stage
# makes a temporary one), else one under the build tree that the first run makes.
set -euo pipefail
source "$(dirname "$0")/../support/own-network.sh"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")/.." && pwd)/wine-prefix}"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
exec wine "$@"
