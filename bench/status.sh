#!/usr/bin/env bash
# Wall time and peak memory of `agent-quorvel status` against the local service,
# beside the two curl requests that status needs at the least (identity, then
# the guidelines), made one after the other against the same service.
# Usage: bench/status.sh [runs]   (default 20; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
. bench/local_service.sh

# curl gets the same credentials the profile holds; they stay in this temporary home.
profile="$AGENT_QUORVEL_HOME/profiles/default/profile.json"
field() { sed -nE "s/.*\"$1\": \"([^\"]*)\".*/\1/p" "$profile" | head -n1; }
{
  printf 'header = "Authorization: Bearer %s"\n' "$(field agent_token)"
  printf 'header = "X-Device-ID: %s"\n' "$(field device_id)"
  printf 'header = "X-Instance-ID: %s"\n' "$(field instance_id)"
  printf 'header = "Accept: application/json"\n'
} >"$work/curlrc"
chmod 600 "$work/curlrc"
curl_pair() {
  curl -s -K "$work/curlrc" "$url/v1/me" >/dev/null
  curl -s -K "$work/curlrc" "$url/v1/employee-guidelines" >/dev/null
}

measure() {
  local i start end
  for i in $(seq "$runs"); do
    start=$(now_ns); "$@" >/dev/null; end=$(now_ns)
    echo $(( (end - start) / 1000 ))
  done
}

"$bin" status >/dev/null
curl_pair
ours=$(measure "$bin" status | median)
theirs=$(measure curl_pair | median)
rss_ours=$(/usr/bin/time -f %M "$bin" status 2>&1 >/dev/null | tail -n1)
rss_curl=$(/usr/bin/time -f %M curl -s -K "$work/curlrc" "$url/v1/me" 2>&1 >/dev/null | tail -n1)

printf 'runs: %d each\n' "$runs"
printf 'agent-quorvel status:        median %d us, peak RSS %d KiB\n' "$ours" "$rss_ours"
printf 'curl /v1/me then guidelines: median %d us, peak RSS %d KiB (one curl)\n' "$theirs" "$rss_curl"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio (ours / curl sequence): %.2f (target <= 1.30)\n", a / b}'
awk -v r="$rss_ours" 'BEGIN {printf "peak RSS under 10 MB: %s\n", (r < 10240) ? "yes" : "no"}'
