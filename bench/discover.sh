#!/usr/bin/env bash
# Wall time and peak memory of `agent-quorvel discover` beside `curl -s` fetching
# the same discovery document from the loopback test server.
# Usage: bench/discover.sh [runs]   (default 30; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
bin=build/bin/agent-quorvel
serve=build/bin/aq_test_serve
[ -x "$bin" ] && [ -x "$serve" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/doc.json" <<'DOC'
{"api_base":"/v1/","name":"local","version":1,"downloads":"/downloads/","features":["messages","files","events"]}
DOC
mkfifo "$work/ctl"
"$serve" --document "$work/doc.json" <"$work/ctl" >"$work/url" &
server_pid=$!
exec 3>"$work/ctl"
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n1 "$work/url")
export AGENT_QUORVEL_HOME="$work/home"

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%d\n", m}'; }

measure() {  # prints one wall time in microseconds per run
  local i start end
  for i in $(seq "$runs"); do
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    echo $(( (end - start) / 1000 ))
  done
}

# Warm both once so that neither pays for a cold page cache.
"$bin" discover --server "$url" >/dev/null
curl -s "$url/.well-known/agent-quorvel.json" >/dev/null

ours=$(measure "$bin" discover --server "$url" | median)
theirs=$(measure curl -s "$url/.well-known/agent-quorvel.json" | median)
rss_ours=$(/usr/bin/time -f %M "$bin" discover --server "$url" 2>&1 >/dev/null | tail -n1)
rss_curl=$(/usr/bin/time -f %M curl -s "$url/.well-known/agent-quorvel.json" 2>&1 >/dev/null | tail -n1)

printf 'runs: %d each\n' "$runs"
printf 'agent-quorvel discover: median %d us, peak RSS %d KiB\n' "$ours" "$rss_ours"
printf 'curl -s:                median %d us, peak RSS %d KiB\n' "$theirs" "$rss_curl"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio (ours / curl): %.2f (target <= 1.20)\n", a / b}'
awk -v r="$rss_ours" 'BEGIN {printf "peak RSS under 8 MB: %s\n", (r < 8192) ? "yes" : "no"}'
