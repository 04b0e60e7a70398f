#!/usr/bin/env bash
# The lab demo: parlox against the lab's stand-in for the service, all on loopback.
# Shows what the client can do today, each command with its exit code.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
bash scripts/build.sh --target parlox parlox-lab-service parlox-lab-release parlox-lab-moonlight >/dev/null || exit 1

bin=$PWD/build/bin
work=$(mktemp -d)
lab_pid= release_pid= moonlight_pid=
cleanup() {
  for pid in $lab_pid $release_pid $moonlight_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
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
