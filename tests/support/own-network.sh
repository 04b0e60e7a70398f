# Sourced first by test scripts: as root on Linux, re-runs the script in a network namespace
# of its own with loopback and a LAN address, as the test executables do (own_network.hpp;
# the addresses must match), so that no program of the machine's holds a port the test
# binds. PARLOX_TEST_SHARED_NETWORK keeps the machine's network.
if [ "$(id -u)" = 0 ] && [ -z "${PARLOX_TEST_OWN_NETWORK:-}" ] && [ -z "${PARLOX_TEST_SHARED_NETWORK:-}" ] &&
  command -v unshare >/dev/null; then
  export PARLOX_TEST_OWN_NETWORK=1
  exec unshare --net -- bash -c 'ip link set lo up &&
    ip link add parlox0 type veth peer name parlox1 && ip addr add 10.77.0.2/24 dev parlox0 &&
    ip -6 addr add fd77::2/64 dev parlox0 nodad && ip link set parlox0 up && ip link set parlox1 up &&
    exec bash "$0" "$@"' "$0" "$@"
fi
