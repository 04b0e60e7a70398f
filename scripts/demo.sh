#!/usr/bin/env bash
# The lab demo: parlox against the lab's stand-in for the service, all on loopback.
# Shows what the client can do today, each command with its exit code.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
bash scripts/build.sh --target parlox parlox-lab-service >/dev/null || exit 1

bin=$PWD/build/bin
work=$(mktemp -d)
lab_pid=
cleanup() {
  [ -n "$lab_pid" ] && kill "$lab_pid" 2>/dev/null && wait "$lab_pid" 2>/dev/null
  rm -rf "$work"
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
"$bin/parlox-lab-service" --port 0 --token demo-token --name "Ada Lovelace" --email ada@example.com >"$work/lab.out" &
lab_pid=$!
for _ in $(seq 50); do grep -q 'lab service on' "$work/lab.out" 2>/dev/null && break; sleep 0.1; done
api=$(sed -n 's/^lab service on //p' "$work/lab.out")
echo "serving $api"

say "an account as a completed sign-in leaves it (sign-in itself comes with the login command)"
mkdir -p "$XDG_CONFIG_HOME/parlox"
printf '{\n  "api": "%s",\n  "token": "demo-token",\n  "name": "Ada"\n}' "$api" >"$XDG_CONFIG_HOME/parlox/account.json"
chmod 600 "$XDG_CONFIG_HOME/parlox/account.json"

say "whoami refreshes the profile from the API and rewrites the file because it changed"
step whoami
step whoami --json
cat "$XDG_CONFIG_HOME/parlox/account.json"; echo

say "logout revokes the token at the API and deletes the file; after it, whoami exits 3"
step logout
step whoami
step logout

say "an account whose API is unreachable: whoami answers from the file"
printf '{"api":"http://127.0.0.1:1","token":"t","name":"Offline Ada","email":"ada@example.com"}' >"$XDG_CONFIG_HOME/parlox/account.json"
step whoami
