#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need on Debian 12.
# Idempotent: packages already present are left alone, so re-running costs a second.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-all-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 procps iperf3
  # independent WireGuard peer for the interop tests (in a network namespace)
  wireguard-go wireguard-tools iproute2
  # independent STUN/TURN server and ICE peer; clang with libFuzzer for the fuzz targets
  coturn libnice-dev clang-19 libclang-rt-19-dev
  # the NAT lab: netfilter NAT on router namespaces, and its connection tracking
  iptables conntrack
)

# Node.js runs the independent WebSocket server of the live-channel tests; the machine may
# already have it from elsewhere.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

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

# The `ws` package for the independent WebSocket server (tests/support/ws-peer), as locked.
ws_peer="$(dirname "$0")/../tests/support/ws-peer"
[ -d "$ws_peer/node_modules/ws" ] || npm ci --prefix "$ws_peer" --no-audit --no-fund --loglevel=error

# lwIP's source, for the userspace stack (src/netstack); kept under .cache, never committed.
bash "$(dirname "$0")/fetch-lwip.sh"

# The Windows build's cross compiler, Wine and cross-built libraries (cached outside the tree).
bash "$(dirname "$0")/setup-windows.sh"
