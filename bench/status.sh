#!/usr/bin/env bash
# Wall time and peak memory of `agent-quorvel status` against the local service,
# beside one curl making the two requests that status needs at the least
# (identity, then the guidelines) on one connection, interleaved run by run.
# Usage: bench/status.sh [runs]   (default 20; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
. bench/local_service.sh

# One curl given both addresses: one process and one connection, as our
# command makes both requests on one connection.
curl_pair() {
  curl -s -K "$work/curlrc" "$url/v1/me" "$url/v1/employee-guidelines"
}
ours() { "$bin" status; }

ours >/dev/null
curl_pair >/dev/null
pairs "$runs" ours curl_pair
rss_ours=$(peak_rss "$bin" status)
rss_curl=$(peak_rss curl -s -K "$work/curlrc" "$url/v1/me" "$url/v1/employee-guidelines")
rss_https=$(curl_https_rss)

printf 'runs: %d pairs, interleaved (ours, curl, ours, curl, ...); load average %s\n' "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'agent-quorvel status:                  median %d us, peak RSS %d KiB\n' "$ours_us" "$rss_ours"
printf 'curl /v1/me and guidelines (one curl): median %d us, peak RSS %d KiB\n' "$peer_us" "$rss_curl"
printf 'curl, one HTTPS request:               peak RSS %d KiB\n' "$rss_https"
awk -v r="$ratio" 'BEGIN {printf "ratio (median of per-pair ours / curl): %.2f (target <= 1.20): %s\n", r, (r <= 1.2) ? "yes" : "no"}'
