#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the demo need on Debian 12.
#   setup.sh        everything (scripts/test.sh and so .ci/run)
#   setup.sh demo   only what the demo uses: the build of parlox and the lab, and what
#                   configuring the build tree asks for (GoogleTest, Google Benchmark); no
#                   independent peers, no fuzzing toolchain, no Windows cross build
# Idempotent: packages already present are left alone, so re-running costs a second.
set -euo pipefail
scope="${1:-all}"
case "$scope" in all | demo) ;; *) echo "setup: unknown scope $scope (all or demo)" >&2; exit 2 ;; esac

packages=(
  # build, and what configuring the tree finds
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-all-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl libsodium-dev
  # UPnP IGD's XML parsers, for port mapping
  libminiupnpc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the demo's exchanges through the tunnel, and its pseudo-terminal (script)
  python3 bsdutils
  # the STUN/TURN server the demo's netcheck asks, and the tests' independent one
  coturn
)
if [ "$scope" = all ]; then
  packages+=(
    # tests and benchmarks
    procps iperf3
    # independent WireGuard peer for the interop tests (in a network namespace)
    wireguard-go wireguard-tools iproute2
    # independent ICE peer; clang with libFuzzer for the fuzz targets
    libnice-dev clang-19 libclang-rt-19-dev
    # the NAT lab: netfilter NAT on router namespaces, and its connection tracking
    iptables conntrack
    # the independent UPnP IGD, NAT-PMP and PCP server on a lab router, and miniupnpc's own
    # clients that prove it
    miniupnpd miniupnpd-iptables miniupnpc natpmpc
    # a real web proxy (its program alone, no system service) for the clients' CONNECT tests
    tinyproxy-bin
    # shells that load the completion scripts
    zsh fish
  )
  # Node.js runs the independent WebSocket server of the live-channel tests; the machine
  # may already have it from elsewhere.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"

# lwIP's source, for the userspace stack (src/netstack); kept under .cache, never committed.
bash "$(dirname "$0")/fetch-lwip.sh"

[ "$scope" = demo ] && exit 0

# The `ws` package for the independent WebSocket server (tests/support/ws-peer), as locked.
ws_peer="$(dirname "$0")/../tests/support/ws-peer"
[ -d "$ws_peer/node_modules/ws" ] || npm ci --prefix "$ws_peer" --no-audit --no-fund --loglevel=error

# The Windows build's cross compiler, Wine and cross-built libraries (cached outside the tree).
bash "$(dirname "$0")/setup-windows.sh"
