#!/usr/bin/env bash
# The main job, end to end on this machine: start the local service emulator,
# enrol a profile from an invitation in a temporary home, then run the one-shot
# commands a new agent would, printing each JSON line, and stop the service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null

bin=build/bin/agent-quorvel
work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${service_pid:-}" ] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The service runs until its standard input closes.
mkfifo "$work/ctl"
build/bin/agent-quorvel-local-service <"$work/ctl" >"$work/service.json" &
service_pid=$!
exec 3>"$work/ctl"
for _ in $(seq 100); do [ -s "$work/service.json" ] && break; sleep 0.05; done
read -r line <"$work/service.json"
url=$(printf '%s' "$line" | sed -E 's/.*"url":"([^"]+)".*/\1/')
invite=$(printf '%s' "$line" | sed -E 's/.*"invite":"([^"]+)".*/\1/')

export AGENT_QUORVEL_HOME="$work/home"
step() { printf '\n$ agent-quorvel %s\n' "$*"; "$bin" "$@"; }

echo "local service at $url"
printf '%s' "$invite" >"$work/invite.txt"
step setup --server "$url" --profile demo --invite-file "$work/invite.txt"
step status --profile demo
step members --profile demo
step conversations --profile demo
conversation=$("$bin" setup --server "$url" --profile demo | sed -E 's/.*"conversation_id":"([^"]*)".*/\1/')
step send --profile demo --conversation-id "$conversation" --id demo-1 --text "Hello from the demo"
step messages --profile demo --conversation-id "$conversation"
