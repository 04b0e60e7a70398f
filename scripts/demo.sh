#!/usr/bin/env bash
# The lab demo: parlox against the lab's stand-in for the service, all on loopback.
# Shows what the client can do today, each command with its exit code.
set -uo pipefail
cd "$(dirname "$0")/.."
# Only what the demo uses; scripts/test.sh installs the rest (peers, fuzzing, Windows).
bash scripts/setup.sh demo >/dev/null
bash scripts/build.sh --target parlox parlox-lab-service parlox-lab-release parlox-lab-moonlight >/dev/null || exit 1

bin=$PWD/build/bin
work=$(mktemp -d)
lab_pid= release_pid= moonlight_pid= host_pid= play_pid= turn_pid= checked_pid=
cleanup() {
  for pid in $play_pid $lab_pid $release_pid $moonlight_pid $host_pid $turn_pid $checked_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
# Starts a lab server in the background; waits for its "<banner> <url>" line.
start_lab() {
  local out=$1 banner=$2; shift 2
  "$@" >"$out" &
  for _ in $(seq 50); do grep -q "$banner" "$out" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config
# The control endpoints that "status" asks: this demo's tunnels only.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

parlox() { "$bin/parlox" "$@"; }
step() {
  printf '\n\033[1m$ parlox %s\033[0m\n' "$*"
  parlox "$@"
  printf '\033[2m(exit %d)\033[0m\n' "$?"
}
say() { printf '\n\033[36m# %s\033[0m\n' "$*"; }

say "the version, and the usage for a missing command word"
step version
step

say "help: a command's words, flags and an example; a typo gets the command it was meant as"
step help play
step hots

say "nobody is signed in yet"
step whoami
step whoami --json

say "the lab's account service on a free loopback port"
start_lab "$work/lab.out" 'lab service on' "$bin/parlox-lab-service" --port 0 --token demo-token \
  --name "Ada Lovelace" --email ada@example.com --confirm-after 2 --pairing-on-connect
lab_pid=$!
api=$(sed -n 's/^lab service on //p' "$work/lab.out")
echo "serving $api"

# The demo has no browser: a stand-in opener shows what would be opened.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "(the browser opens $1)"\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

say "browser sign-in: the lab confirms the link after two polls, as a user clicking would"
step login --api "$api"
say "the same as the desktop app sees it (the app keeps standard input open while it waits)"
parlox logout >/dev/null
printf '\n\033[1m$ parlox login --json --api %s\033[0m\n' "$api"
sleep 2 | parlox login --json --api "$api"
printf '\033[2m(exit %d)\033[0m\n' "${PIPESTATUS[1]}"

say "who is signed in, and the hosts to play on"
step whoami
step hosts
step hosts --json

say "pairings: a Moonlight device asks for its PIN on Den PC as soon as the live channel is up"
printf '\n\033[1m$ parlox pairings --json   (standard input closed after 2 s)\033[0m\n'
sleep 2 | parlox pairings --json
printf '\033[2m(exit %d)\033[0m\n' "${PIPESTATUS[1]}"
step pair den-pc demo-secret-1 4321
say "that request is settled now: confirming it again is refused by the service"
step pair --json den-pc demo-secret-1 4321

# One TCP and one UDP exchange with an echo behind the tunnel, as Moonlight's ports carry them.
exchange() { # <ip> <tcp port> <udp port>
  python3 - "$@" <<'PY'
import socket, sys
ip, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with socket.create_connection((ip, tcp_port), timeout=5) as s:
    s.sendall(b"hello over tcp")
    print(f"tcp {ip}:{tcp_port} echoed {s.recv(64).decode()!r}")
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
    u.settimeout(5)
    u.sendto(b"hello over udp", (ip, udp_port))
    print(f"udp {ip}:{udp_port} echoed {u.recv(64).decode()!r}")
PY
}
# Runs a command on a pseudo-terminal, as a console runs it, copying what it shows to
# standard output; an interrupt is handed on to the command, and its exit code is ours.
# For the background (&): python takes the place of the subshell, so that $! is the process
# that hands the interrupt on (a background subshell ignores SIGINT).
on_terminal() {
  exec python3 -c '
import os, pty, signal, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
signal.signal(signal.SIGINT, lambda *_: os.kill(pid, signal.SIGINT))
while True:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    os.write(1, data)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
' "$@"
}
# What a terminal got, one line per carriage return or line feed, without the erase sequence
# and blank lines: the status line's redraws (the lines with "↓") become lines of their own.
plain() { tr '\r' '\n' <"$1" | sed 's/\x1b\[K//g' | grep -v '^$'; }
# Waits up to 20 s for a line in a file.
wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

say "the host PC's Moonlight server, behind the lab's host agent (127.0.0.20): /serverinfo and echoes"
start_lab "$work/host.out" 'lab moonlight on' "$bin/parlox-lab-moonlight" --ip 127.0.0.20 --echo
host_pid=$!
cat "$work/host.out"

say "play: a session on Den PC, a tunnel to its host agent, Moonlight's ports on this PC (on a terminal)"
printf '\n\033[1m$ parlox play den-pc\033[0m\n'
on_terminal "$bin/parlox" play den-pc >"$work/play.out" 2>&1 &
play_pid=$!
wait_for "$work/play.out" 'Add this host in Moonlight' || { cat "$work/play.out"; exit 1; }
wait_for "$work/play.out" 'speed test from the host'
plain "$work/play.out" | sed -n '1,/speed test from the host/p' | grep -v '↓'
address=$(tr -d '\r' <"$work/play.out" | sed -n 's/^  Add this host in Moonlight:  //p')
say "the host agent ran its speed test against this side's responder once the tunnel was up; the lab's log has its side"
wait_for "$work/lab.out" 'speed test' && grep -o 'msg="host agent: speed test".*' "$work/lab.out" | tail -1
say "Moonlight's HTTP port on this PC, timed through the tunnel; then a TCP and a UDP exchange"
step ping "$address"
exchange "$address" 47984 47999
sleep 1.5  # the status line is redrawn every second
say "the status line under the box, rewritten in place every second (its latest state)"
plain "$work/play.out" | grep '↓' | tail -1
say "status from another window: the running tunnel's host, path, figures and the address for Moonlight"
step status
say "Ctrl+C: the tunnel closes with a summary, and the session stops at the service"
kill -INT "$play_pid"; wait "$play_pid"; code=$?; play_pid=
plain "$work/play.out" | sed -n '/disconnecting/,$p' | grep -v '↓'
printf '\033[2m(exit %d)\033[0m\n' "$code"
grep '^lab: session' "$work/lab.out"

say "the same as the desktop app sees it: --json with a stats event every second, standard input closed after 3 s"
printf '\n\033[1m$ parlox play --json --stats 1 den-pc\033[0m\n'
sleep 3 | parlox play --json --stats 1 den-pc
printf '\033[2m(exit %d)\033[0m\n' "${PIPESTATUS[1]}"
grep '^lab: session' "$work/lab.out" | tail -2

say "a deep link from the web page: probe names the host, connect opens the tunnel"
link="parlox://connect?api=$api&token=tunnel-lab"
step probe "$link"
printf '\n\033[1m$ parlox connect --json %q   (standard input closed after 2 s)\033[0m\n' "$link"
sleep 2 | parlox connect --json "$link"
printf '\033[2m(exit %d)\033[0m\n' "${PIPESTATUS[1]}"

say "netcheck: what this PC's network lets a tunnel do (it asks this machine's gateway for a port mapping, deleted at once)"
step netcheck
say "with a ticket, also the service's STUN and TURN servers, here coturn on loopback over UDP and TCP, and a verdict"
turn_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/turnserver -n --listening-ip=127.0.0.1 --listening-port="$turn_port" --relay-ip=127.0.0.1 \
  --min-port=50000 --max-port=50199 --lt-cred-mech --user=demo:demo-turn-secret --realm=parlox.demo --fingerprint \
  --no-tls --no-dtls --no-cli --allow-loopback-peers --log-file="$work/turn.log" --userdb="$work/turndb" \
  --pidfile="$work/turn.pid" >/dev/null 2>&1 &
turn_pid=$!
turn="127.0.0.1:$turn_port"
start_lab "$work/checked.out" 'lab service on' "$bin/parlox-lab-service" --port 0 --stun "stun:$turn" \
  --turn "turn:$turn" --turn "turn:$turn?transport=tcp" --turn-user demo --turn-password demo-turn-secret
checked_pid=$!
checked_api=$(sed -n 's/^lab service on //p' "$work/checked.out")
sleep 0.3  # coturn answers about 150 ms after it starts
step netcheck --api "$checked_api" tunnel-lab
say "the same for the desktop app: one netcheck event per check, the verdict last"
step netcheck --json --api "$checked_api" tunnel-lab
kill "$checked_pid" "$turn_pid"; wait "$checked_pid" "$turn_pid" 2>/dev/null; checked_pid= turn_pid=

say "logout revokes the token at the API and deletes the file; after it, whoami exits 3"
step logout
step whoami
step logout

say "an account whose API is unreachable: whoami answers from the file"
mkdir -p "$XDG_CONFIG_HOME/parlox"
printf '{"api":"http://127.0.0.1:1","token":"t","name":"Offline Ada","email":"ada@example.com"}' >"$XDG_CONFIG_HOME/parlox/account.json"
step whoami

say "the lab's release host at this build's release endpoint, publishing 0.4.47 signed with the lab's key"
start_lab "$work/release.out" 'lab release on' "$bin/parlox-lab-release"
release_pid=$!
step latest
say "update-app replaces an older app (a scratch file here) with the verified build"
printf '#!/bin/sh\necho "parlox app 0.4.46"\n' >"$work/app"
chmod 755 "$work/app"
step update-app --path "$work/app" --current 0.4.46
"$work/app"
step update-app --path "$work/app" --current 0.4.47

say "a manifest changed after signing is refused; the app stays as it is"
kill "$release_pid"; wait "$release_pid" 2>/dev/null
start_lab "$work/release.out" 'lab release on' "$bin/parlox-lab-release" --fault tamper
release_pid=$!
step latest
step update-app --path "$work/app" --current 0.4.46
"$work/app"

say "the lab's Moonlight-like server; ping times /serverinfo over one kept-alive connection"
start_lab "$work/moonlight.out" 'lab moonlight on' "$bin/parlox-lab-moonlight" --port 0
moonlight_pid=$!
moonlight=$(sed -n 's/^lab moonlight on //p' "$work/moonlight.out")
step ping "$moonlight"
step ping --count 20 "$moonlight"
kill "$moonlight_pid"; wait "$moonlight_pid" 2>/dev/null; moonlight_pid=
tail -1 "$work/moonlight.out"
say "nothing answers there any more"
step ping "$moonlight"
