#!/usr/bin/env bash
# `agent-quorvel mcp` against the local service beside the smallest MCP server
# the TypeScript SDK makes (bench/mcp_sdk_server.cjs: McpServer over stdio,
# one tool), driven alike by bench/mcp_driver.cjs: the median of RUNS spawns
# to the initialize answer and on to the tools/list answer, then PINGS ping
# round trips on one connection; and the peak memory of a whole session.
# Usage: bench/mcp.sh [runs] [pings]   (default 20 and 10000; needs a build in
# build/ and the npm peers of scripts/install-deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
pings=${2:-10000}
bin=build/bin/agent-quorvel
npm_dir=third_party/npm
[ -x "$bin" ] && [ -x build/bin/agent-quorvel-local-service ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
[ -f "$npm_dir/node_modules/@modelcontextprotocol/sdk/package.json" ] ||
  { echo "the MCP SDK is missing: run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. bench/measure.sh
. testing/local_service/start_local_service.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
AGENT_QUORVEL_INVITE="$invite" "$bin" setup --server "$url" >/dev/null

ours=(build/bin/agent-quorvel mcp --profile default)
sdk=(node bench/mcp_sdk_server.cjs "$npm_dir")
field() { printf '%s' "$1" | sed -E "s/.*\"$2\":([0-9]+).*/\1/"; }

node bench/mcp_driver.cjs 2 10 "${ours[@]}" >/dev/null  # warm caches
node bench/mcp_driver.cjs 2 10 "${sdk[@]}" >/dev/null
our_run=$(node bench/mcp_driver.cjs "$runs" "$pings" "${ours[@]}")
sdk_run=$(node bench/mcp_driver.cjs "$runs" "$pings" "${sdk[@]}")

# One whole session from a file: initialize, tools/list and the pings.
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  for i in $(seq "$pings"); do printf '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' $((i + 2)); done
} >"$work/session"
rss_ours=$(/usr/bin/time -f %M "${ours[@]}" <"$work/session" 2>&1 >/dev/null | tail -n1)
rss_sdk=$(/usr/bin/time -f %M "${sdk[@]}" <"$work/session" 2>&1 >/dev/null | tail -n1)
# The private memory of a server that has answered initialize and tools/list
# and stands waiting, beside its peak resident set then.
settled_memory() {
  local pid n
  rm -f "$work/in"; mkfifo "$work/in"
  "$@" <"$work/in" >"$work/answers" &
  pid=$!
  exec 5>"$work/in"
  head -n3 "$work/session" >&5
  for _ in $(seq 500); do n=$(wc -l <"$work/answers"); [ "$n" -ge 2 ] && break; sleep 0.01; done
  sleep 0.2
  printf '%s %s\n' "$(private_kib "$pid")" "$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")"
  exec 5>&-
  wait "$pid" 2>/dev/null || true
}
read -r priv_ours hwm_ours < <(settled_memory "${ours[@]}")
read -r priv_sdk hwm_sdk < <(settled_memory "${sdk[@]}")
rss_https=$(curl_https_rss)
# What loading the program and its libraries costs before any work.
rss_floor=$(/usr/bin/time -f %M "$bin" --version 2>&1 >/dev/null | tail -n1)

oi=$(field "$our_run" init_us); ol=$(field "$our_run" list_us); op=$(field "$our_run" ping_us)
si=$(field "$sdk_run" init_us); sl=$(field "$sdk_run" list_us); sp=$(field "$sdk_run" ping_us)
printf 'runs: %d spawns each, %d pings on one connection\n' "$runs" "$pings"
printf '%-34s %12s %12s %14s %10s\n' "" "initialize" "tools/list" "pings" "peak RSS"
printf '%-34s %9d us %9d us %11d us %7d KiB\n' "agent-quorvel mcp" "$oi" "$ol" "$op" "$rss_ours"
printf '%-34s %9d us %9d us %11d us %7d KiB\n' "SDK McpServer (node, one tool)" "$si" "$sl" "$sp" "$rss_sdk"
awk -v a="$oi" -v b="$si" 'BEGIN {printf "spawn-to-initialize ratio (ours / SDK): %.3f (target <= 0.100)\n", a / b}'
awk -v a="$ol" -v b="$sl" 'BEGIN {printf "spawn-to-tools/list ratio (ours / SDK): %.3f\n", a / b}'
awk -v a="$op" -v b="$sp" 'BEGIN {printf "ping round trips ratio (ours / SDK):   %.3f\n", a / b}'
awk -v p="$op" -v n="$pings" 'BEGIN {printf "%d pings under one second: %s\n", n, (p < 1000000) ? "yes" : "no"}'
awk -v r="$rss_ours" -v f="$rss_floor" \
  'BEGIN {printf "peak RSS under 10 MB: %s (agent-quorvel --version alone: %d KiB)\n", (r < 10240) ? "yes" : "no", f}'
printf 'waiting after tools/list: agent-quorvel private %d KiB, peak RSS %d KiB; SDK private %d KiB, peak RSS %d KiB\n' \
  "$priv_ours" "$hwm_ours" "$priv_sdk" "$hwm_sdk"
printf 'curl, one HTTPS request: peak RSS %d KiB; load average %s\n' "$rss_https" "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v p="$priv_ours" 'BEGIN {printf "private memory <= 4 MB: %s\n", (p <= 4096) ? "yes" : "no"}'
awk -v r="$rss_ours" -v c="$rss_https" \
  'BEGIN {printf "peak RSS within 1.3 times curl'"'"'s HTTPS request: %.2f: %s\n", r / c, (r <= 1.3 * c) ? "yes" : "no"}'
