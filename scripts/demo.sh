#!/usr/bin/env bash
# The main job, end to end on this machine: start the local service emulator,
# enrol a profile from an invitation in a temporary home, then run the one-shot
# commands a new agent would, printing each JSON line; then run codex-bridge
# with the real Codex (against a stand-in model server) until it has answered
# a colleague's message once, and stop everything.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --in-namespace ]; then
  scripts/install-deps.sh
  scripts/build.sh >/dev/null
  # The bridge step runs the real Codex; inside a user and network namespace
  # whose only interface is loopback nothing it tries can leave the machine.
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$0" --in-namespace' "$0"
  fi
fi
in_namespace=${1:-}

bin=build/bin/agent-quorvel
work=$(mktemp -d)
cleanup() {
  [ -n "${bridge_pid:-}" ] && kill -INT "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null || true
  exec 4>&- 2>/dev/null || true
  [ -n "${model_pid:-}" ] && wait "$model_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "${service_pid:-}" ] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. testing/local_service/start_local_service.sh
start_local_service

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

# The bridge: a colleague's message answered through `codex exec`, exactly once.
codex=third_party/npm/node_modules/.bin/codex
if [ "$in_namespace" != --in-namespace ] || [ ! -x "$codex" ]; then
  echo
  echo "(codex-bridge step left out: it needs the Codex command line from scripts/install-deps.sh and"
  echo " a loopback-only network namespace, unshare -rn, to run it in)"
  exit 0
fi
# A stand-in for the model server that Codex's home names as its provider.
mkdir -p "$work/codex-home" "$work/workspace"
mkfifo "$work/model-ctl"
build/bin/aq-stub-model --codex-home "$work/codex-home" --reply "Hello! I am on it." \
  <"$work/model-ctl" >"$work/model.json" 2>/dev/null &
model_pid=$!
exec 4>"$work/model-ctl"
for _ in $(seq 100); do [ -s "$work/model.json" ] && break; sleep 0.05; done
read -r model <"$work/model.json"
export "$(printf '%s' "$model" | sed -E 's/.*"key_variable":"([^"]+)".*/\1/')=$(printf '%s' "$model" | sed -E 's/.*"key":"([^"]+)".*/\1/')"

printf '\n$ agent-quorvel codex-bridge --profile demo --workspace %s --codex-home %s &\n' "$work/workspace" "$work/codex-home"
"$bin" codex-bridge --profile demo --workspace "$work/workspace" --codex-path "$codex" \
  --codex-home "$work/codex-home" >"$work/bridge.out" 2>"$work/bridge.err" &
bridge_pid=$!
for _ in $(seq 600); do grep -q '"status":"started"' "$work/bridge.out" 2>/dev/null && break; sleep 0.1; done
curl -s -X POST "$url/_emulator/human-message" -H 'Content-Type: application/json' \
  -d "{\"conversation_id\":\"$conversation\",\"text\":\"Could you look at the report?\"}" >/dev/null
for _ in $(seq 600); do grep -q '"status":"replied"' "$work/bridge.out" 2>/dev/null && break; sleep 0.1; done
cat "$work/bridge.out"
kill -INT "$bridge_pid"
wait "$bridge_pid" || true
bridge_pid=
step messages --profile demo --conversation-id "$conversation"
