#!/usr/bin/env bash
# parlox.exe as the desktop app and a person start it, under Wine, against the native lab
# on loopback: usage and flag errors, the account file under a non-ASCII %AppData%, sign-in,
# whoami, the live channel ended by closing standard input, ping, latest, and update-app
# replacing the running .exe in a non-ASCII folder; a rundll32.exe in the working folder is
# never run; and, where the lab's service hosts tunnels, connect with a TCP and a UDP
# exchange through the forwarded ports, ended by closing standard input, by Ctrl+C and by
# "parlox down" from another process over the tunnel's named pipe; help, completion, status
# and netcheck (Wine ends a process on SIGHUP or SIGTERM at once, so the console's close
# event, which the system sends on Windows, cannot be staged here); and, with coturn, a TURN
# server over TLS whose certificate parlox.exe checks against the Windows certificate store
# and the URL's host.
#
#   process_test.sh <parlox.exe> <decoy.exe> <folder of the Linux lab programs> [<trust_root.exe>]
#
# Its own Wine prefix (in a temporary folder) holds the user whose %AppData% is non-ASCII.
# Ends with "N passed, N failed"; exits 1 on any failure.
set -uo pipefail
source "$(dirname "$0")/../support/own-network.sh"

root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath "$1")
decoy=$(realpath "$2")
lab=$(realpath "$3")
trust_root=${4:+$(realpath "$4")}
for p in parlox-lab-service parlox-lab-release parlox-lab-moonlight; do
  [ -x "$lab/$p" ] || { echo "process_test: $lab/$p missing (build the Linux tree first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/parlox-wine-process.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEPREFIX="$work/prefix"
# No Mono or Gecko installers; no browser started by the real rundll32.
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
wineboot -i >/dev/null 2>&1
appdata_win='C:\users\Public\Ünï ✔ Roaming'
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
  /v AppData /t REG_EXPAND_SZ /d "$appdata_win" /f >/dev/null 2>&1
wineserver -w
# One server for the whole run (a program started just as an idle server exits can fail),
# booted here so that Wine's services start with their output nowhere: started by a test,
# they would hold its output files, and ctest's pipes, open.
wineserver -p
wineboot >/dev/null 2>&1
appdata="$WINEPREFIX/drive_c/users/Public/Ünï ✔ Roaming"
mkdir -p "$appdata"

passed=0
failed=0
check() { # <name> <condition...>
  if "${@:2}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1" >&2
    echo "  exit $rc; stdout:" >&2; sed 's/^/    /' "$work/out" >&2
    echo "  stderr:" >&2; sed 's/^/    /' "$work/err" >&2
  fi
}
# Runs parlox.exe (or $program) in $work/cwd with standard input from $stdin; sets rc.
program=$exe
stdin=/dev/null
parlox() {
  (cd "$work/cwd" && timeout 60 wine "$program" "$@" <"$stdin" >"$work/out" 2>"$work/err")
  rc=$?
}
out_is() { [ "$(cat "$work/out"; echo x)" = "$1"x ]; }
out_has() { grep -qF -- "$1" "$work/out"; }
err_has() { grep -qF -- "$1" "$work/err"; }
rc_is() { [ "$rc" = "$1" ]; }
hold_stdin() { # <seconds>: standard input that stays open that long, then reaches its end
  rm -f "$work/hold"
  mkfifo "$work/hold"
  sleep "$1" >"$work/hold" &
  pids+=($!)
  stdin="$work/hold"
}
exchange() { # <tcp|udp> <ip> <port> <text>: prints what came back
  python3 - "$@" <<'PY'
import socket, sys
proto, host, port, msg = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
got = b""
try:
    if proto == "tcp":
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(msg)
        while len(got) < len(msg):
            d = s.recv(4096)
            if not d:
                break
            got += d
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        for _ in range(5):  # the first datagram opens the flow through the tunnel
            s.sendto(msg, (host, port))
            try:
                got = s.recvfrom(65536)[0]
                break
            except socket.timeout:
                pass
except OSError as e:
    print("error:", e, file=sys.stderr)
print(got.decode(errors="replace"))
PY
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
serve() { # <log> <program> <args...>: starts a lab program and waits for its first line
  "${@:2}" >"$work/$1" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1" ] && return 0; sleep 0.1; done
  echo "process_test: $2 did not start" >&2
  return 1
}

mkdir -p "$work/cwd"
# Where the system's search order would look first for a program named without a path.
cp "$decoy" "$work/cwd/rundll32.exe"

# ---- version, usage, flag errors
parlox version
check "version" eval 'rc_is 0 && out_is "parlox client 0.4.46
"'
parlox
check "no command: usage, exit 2" eval 'rc_is 2 && err_has "usage: parlox <command> [--json]" && out_is ""'
parlox frobnicate
check "unknown command: exit 2" eval 'rc_is 2 && err_has "usage: parlox"'
parlox whoami --bogus
check "undefined flag" eval 'rc_is 2 && err_has "flag provided but not defined: -bogus" && err_has "Usage of whoami:"'
parlox ping --count 0 127.0.0.1
check "ping --count out of range: the fault, then the usage" eval 'rc_is 2 && err_has "--count must be 1 to 50" && err_has "usage: parlox"'
parlox update-app --path
check "flag without its value" eval 'rc_is 2 && err_has "flag needs an argument: -path"'
parlox whoami
check "whoami before sign-in: exit 3" eval 'rc_is 3 && err_has "error: not signed in: run parlox login"'

# ---- help and completion: asked for, so on standard output with exit 0
parlox help
check "help: the usage on standard output" eval 'rc_is 0 && out_has "usage: parlox <command> [--json]" && out_has "exit codes: 0 done"'
parlox play --help
check "play --help: its page" eval 'rc_is 0 && out_has "usage: parlox play [flags] <host id>" && out_has "(default \"auto\")" && out_has "  parlox play den-pc"'
parlox hots
check "a typo: did you mean" eval 'rc_is 2 && err_has "unknown command \"hots\"; did you mean \"hosts\"?"'
parlox completion powershell
check "completion powershell" eval 'rc_is 0 && out_has "Register-ArgumentCompleter -Native -CommandName parlox, parlox.exe" && out_has "'"'"'status'"'"' = @('"'"'--json'"'"')"'
parlox status
check "status with no tunnel: exit 1" eval 'rc_is 1 && err_has "error: no tunnel is running"'
parlox netcheck --json
check "netcheck without a ticket: this PC's addresses, gateway and port mapping" eval 'rc_is 0 && out_has "{\"event\":\"netcheck\",\"message\":\"interfaces: IPv4 " && out_has "\"check\":\"gateway\"" && out_has "\"check\":\"port_mapping\""'

# ---- sign-in against the lab service; the account file under the non-ASCII %AppData%
api_port=$(free_port)
serve service.log "$lab/parlox-lab-service" --port "$api_port" --confirm-after 1
api="http://127.0.0.1:$api_port"
parlox login --api "$api"
check "login (text): code, link, signed in, UTF-8 bytes" eval 'rc_is 0 && out_has "Confirm the code " && out_has "Waiting…" && out_has "✔ signed in as Ada Lovelace"'
check "the account file is under %AppData%\\parlox" test -s "$appdata/parlox/account.json"
check "rundll32.exe in the working folder never ran" test ! -e "$work/cwd/decoy-ran"
parlox whoami
check "whoami" eval 'rc_is 0 && out_is "Ada Lovelace ada@example.com
"'
parlox netcheck --api "$api" tunnel-lab
check "netcheck with a ticket: the service asked for its servers (it names none)" eval 'rc_is 0 && out_has "servers named for Den PC: 0" && out_has "verdict: no verdict"'
parlox whoami --json
check "whoami --json: one JSON line ending in LF" eval 'rc_is 0 && out_has "{\"name\":\"Ada Lovelace\",\"email\":\"ada@example.com\"" && [ "$(tail -c 2 "$work/out" | od -An -c | tr -d " ")" = "}\\n" ]'

# JSON sign-in: the desktop app keeps standard input open while it waits.
hold_stdin 30
parlox login --api "$api" --json
check "login --json: link and signed_in events" eval 'rc_is 0 && out_has "{\"event\":\"link\"" && out_has "{\"event\":\"signed_in\",\"name\":\"Ada Lovelace\"}"'

# The live channel waits until standard input (a pipe) reaches its end.
start=$SECONDS
hold_stdin 3
parlox pairings --json
check "pairings --json ends when standard input closes" eval 'rc_is 0 && [ $((SECONDS - start)) -lt 30 ]'
stdin=/dev/null

# ---- ping against the Moonlight-like server
ml_port=$(free_port)
serve moonlight.log "$lab/parlox-lab-moonlight" --ip 127.0.0.1 --port "$ml_port"
parlox ping --count 3 "127.0.0.1:$ml_port"
check "ping" eval 'rc_is 0 && out_has "\"address\":\"127.0.0.1:$ml_port\"" && out_has "\"samples\":3"'

# ---- latest and update-app against the release host (the build's release endpoint, port 7481)
serve release.log "$lab/parlox-lab-release" --port 7481 --version 0.4.47
parlox latest
check "latest" eval 'rc_is 0 && out_has "{\"version\":\"0.4.47\""'

# The app's own copy, in a non-ASCII folder, updates itself while it runs.
app_dir="$work/cwd/Prögramme ✔"
mkdir -p "$app_dir"
cp "$exe" "$app_dir/parlox-ü.exe"
app_win=$(winepath -w "$app_dir/parlox-ü.exe" 2>/dev/null)
program="$app_dir/parlox-ü.exe"
parlox update-app --path "$app_win" --current 0.4.46
program=$exe
check "update-app replaces the running .exe" eval 'rc_is 0 && out_is "{\"installed\":true,\"version\":\"0.4.47\"}
"'
check "the new app is in place" grep -q 'parlox app 0.4.47' "$app_dir/parlox-ü.exe"
check "no .new is left" test ! -e "$app_dir/parlox-ü.exe.new"
parlox update-app --path "$app_win" --current 0.4.47
check "update-app at the current version installs nothing" eval 'rc_is 0 && out_is "{\"installed\":false,\"version\":\"0.4.47\"}
"'

# ---- connect: a real tunnel to the lab's host agent, data through the forwarded ports
if [ -f "$root/lab/tunnels.cpp" ]; then
  serve host-moonlight.log "$lab/parlox-lab-moonlight" --ip 127.0.0.20 --echo
  hold_stdin 120
  holder=${pids[-1]}
  (cd "$work/cwd" && exec timeout 150 wine "$exe" connect --api "$api" --json tunnel-lab <"$stdin" >"$work/connect.out" 2>"$work/connect.err") &
  connect_pid=$!
  pids+=($connect_pid)
  for _ in $(seq 600); do grep -q '"event":"up"' "$work/connect.out" 2>/dev/null && break; sleep 0.1; done
  cp "$work/connect.out" "$work/out"; cp "$work/connect.err" "$work/err"; rc=running
  check "connect: the tunnel comes up" grep -q '"event":"up"' "$work/connect.out"
  listen=$(sed -n 's/.*"event":"up".*"listen":"\([^"]*\)".*/\1/p' "$work/connect.out" | head -n 1)
  listen=${listen:-127.0.0.1}
  check "connect: TCP through the tunnel" [ "$(exchange tcp "$listen" 47984 "hello over tcp")" = "hello over tcp" ]
  check "connect: UDP through the tunnel" [ "$(exchange udp "$listen" 47999 "hello over udp")" = "hello over udp" ]
  # The desktop app's way of saying stop: standard input reaches its end.
  kill "$holder" 2>/dev/null
  wait "$connect_pid"
  rc=$?
  cp "$work/connect.out" "$work/out"; cp "$work/connect.err" "$work/err"
  check "connect: closing standard input disconnects, exit 0" eval 'rc_is 0 && out_has "{\"event\":\"closed\",\"message\":\"disconnected\",\"reason\":\"disconnected\"}"'

  # Ctrl+C: Wine hands a SIGINT of the process to the console control handlers as CTRL_C_EVENT.
  (cd "$work/cwd" && exec timeout 150 wine "$exe" connect --api "$api" tunnel-lab </dev/null >"$work/connect.out" 2>"$work/connect.err") &
  connect_pid=$!
  pids+=($connect_pid)
  for _ in $(seq 600); do grep -q 'Ctrl+C disconnects' "$work/connect.out" 2>/dev/null && break; sleep 0.1; done
  pkill -INT -f -- "parlox.exe connect --api $api tunnel-lab"
  wait "$connect_pid"
  rc=$?
  cp "$work/connect.out" "$work/out"; cp "$work/connect.err" "$work/err"
  check "connect: Ctrl+C disconnects, exit 0" eval 'rc_is 0 && out_has "✔ tunnel up over" && out_has "disconnecting"'

  # status and down from another process, over the tunnel's named pipe.
  hold_stdin 120
  (cd "$work/cwd" && exec timeout 150 wine "$exe" connect --api "$api" --json tunnel-lab <"$stdin" >"$work/connect.out" 2>"$work/connect.err") &
  connect_pid=$!
  pids+=($connect_pid)
  stdin=/dev/null
  for _ in $(seq 600); do grep -q '"event":"up"' "$work/connect.out" 2>/dev/null && break; sleep 0.1; done
  listen=$(sed -n 's/.*"event":"up".*"listen":"\([^"]*\)".*/\1/p' "$work/connect.out" | head -n 1)
  parlox status
  check "status: the tunnel's host and the address for Moonlight" eval 'rc_is 0 && out_has "Den PC, pid " && out_has "  Add this host in Moonlight:  $listen"'
  parlox status --json
  check "status --json: one tunnel event" eval 'rc_is 0 && out_has "{\"event\":\"tunnel\",\"host_name\":\"Den PC\",\"path\":\"p2p\"" && out_has "\"path_state\":\"up\""'
  parlox down
  check "down: the tunnel ends" eval 'rc_is 0 && out_is "✔ disconnected from Den PC
"'
  wait "$connect_pid"
  rc=$?
  cp "$work/connect.out" "$work/out"; cp "$work/connect.err" "$work/err"
  check "down: closed as the user ended it, exit 0" eval 'rc_is 0 && out_has "{\"event\":\"closed\",\"message\":\"disconnected\",\"reason\":\"disconnected\"}"'
fi

# ---- TURN over TLS: coturn with certificates of authorities made here; the prefix trusts
# one of them in its certificate store, as a user would.
if [ -f "$root/lab/tunnels.cpp" ] && [ -n "$trust_root" ] && [ -x /usr/bin/turnserver ]; then
  certs="$work/certs"
  mkdir -p "$certs"
  authority() { # <name>
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/$1.key" -out "$certs/$1.pem" \
      -days 2 -subj "/CN=$1" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  }
  certificate() { # <authority> <name> <subjectAltName>
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/$2.key" -out "$certs/$2.csr" \
      -subj "/CN=$2" 2>/dev/null &&
      printf 'subjectAltName=%s\n' "$3" >"$certs/$2.ext" &&
      openssl x509 -req -in "$certs/$2.csr" -CA "$certs/$1.pem" -CAkey "$certs/$1.key" -CAcreateserial \
        -out "$certs/$2.pem" -days 2 -extfile "$certs/$2.ext" 2>/dev/null
  }
  authority trusted && authority stranger &&
    certificate trusted for-the-address "IP:127.0.0.1" && certificate trusted for-another-name "DNS:turn.parlox.test" &&
    certificate stranger of-a-stranger "IP:127.0.0.1,DNS:localhost"
  check "TURN over TLS: the prefix trusts the test's authority" wine "$trust_root" "$certs/trusted.pem"
  turn_case() { # <name> <certificate> <URL host> <text that the client's log must hold>
    local turn_port tls_port service_port want=$4
    turn_port=$(free_port)
    tls_port=$(free_port)
    service_port=$(free_port)
    /usr/bin/turnserver -n --listening-ip=127.0.0.1 --listening-port="$turn_port" --tls-listening-port="$tls_port" \
      --cert="$certs/$2.pem" --pkey="$certs/$2.key" --relay-ip=127.0.0.1 --min-port=50000 --max-port=50199 \
      --lt-cred-mech --user=parlox:wine-only-secret --realm=parlox.test --fingerprint --no-dtls --no-tcp --no-cli \
      --allow-loopback-peers --simple-log --log-file="$work/turn-$2.log" --userdb="$work/turndb-$2" \
      --pidfile="$work/turn-$2.pid" >/dev/null 2>&1 &
    pids+=($!)
    local turn_pid=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break; sleep 0.1; done
    serve "service-$2.log" env SSL_CERT_FILE="$certs/trusted.pem" "$lab/parlox-lab-service" --port "$service_port" \
      --turn "turns:$3:$tls_port" --turn-user parlox --turn-password wine-only-secret
    local service_pid=${pids[-1]}
    hold_stdin 60
    local holder=${pids[-1]}
    (cd "$work/cwd" && exec timeout 90 wine "$exe" connect --api "http://127.0.0.1:$service_port" --json --verbose \
      tunnel-lab <"$stdin" >"$work/out" 2>"$work/err") &
    local connect_pid=$!
    pids+=($connect_pid)
    for _ in $(seq 300); do grep -q '"event":"up"' "$work/out" 2>/dev/null && break; sleep 0.1; done
    kill "$holder" 2>/dev/null
    wait "$connect_pid"
    rc=$?
    check "TURN over TLS, $1" eval 'rc_is 0 && out_has "\"event\":\"up\"" && err_has "$want"'
    kill "$service_pid" "$turn_pid" 2>/dev/null
    stdin=/dev/null
  }
  turn_case "an IP-literal URL, the certificate naming the address: a relay" for-the-address 127.0.0.1 \
    'msg="ice: relay over TLS"'
  turn_case "a certificate for another name: no relay, the mismatch said" for-another-name localhost \
    'certificate verify failed: hostname mismatch'
  turn_case "an authority the store does not hold: no relay, that said" of-a-stranger 127.0.0.1 \
    'certificate verify failed: unable to get local issuer certificate'
fi

echo "windows process tests: $passed passed, $failed failed"
[ "$failed" = 0 ]
