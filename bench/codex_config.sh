#!/usr/bin/env bash
# Wall time of `agent-quorvel codex-config --install` when the entry is already
# registered (Codex's `mcp list --json`, then `mcp get NAME --json`), beside the
# same two commands of the real Codex run directly one after the other.
# Usage: bench/codex_config.sh [runs]   (default 10; needs a build in build/ and
# the Codex that scripts/install-deps.sh installs)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
bin=build/bin/agent-quorvel
launcher=third_party/npm/node_modules/.bin/codex
[ -x "$bin" ] && [ -x build/bin/agent-quorvel-local-service ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
[ -e "$launcher" ] || { echo "no Codex at $launcher: run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
# Codex warns on every command whose home lies below /tmp.
codex_home=$(mktemp -d "$PWD/build/bench-codex-home.XXXXXX")
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work" "$codex_home"; }
trap cleanup EXIT
. testing/local_service/start_local_service.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
AGENT_QUORVEL_INVITE="$invite" "$bin" setup --server "$url" >/dev/null

ours() { "$bin" codex-config --install --codex-path "$launcher" --codex-home "$codex_home"; }
ours >/dev/null
native=$("$bin" codex-config --codex-path "$launcher" | sed -E 's/.*"install":\{"command":"([^"]+)".*/\1/')
codex_pair() {
  CODEX_HOME="$codex_home" "$native" mcp list --json >/dev/null
  CODEX_HOME="$codex_home" "$native" mcp get orvane_default --json >/dev/null
}
codex_pair

. bench/measure.sh
pairs "$runs" ours codex_pair
printf 'runs: %d pairs, interleaved (ours, Codex, ...); load average %s\n' "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'agent-quorvel codex-config --install (unchanged): median %d us\n' "$ours_us"
printf 'codex mcp list, then mcp get:                   median %d us\n' "$peer_us"
printf 'ratio (median of per-pair ours / the two Codex commands): %s\n' "$ratio"
