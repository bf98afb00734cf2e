#!/usr/bin/env bash
# A `messages` window of 100 (the newest of one conversation) over stored
# inboxes of 1,000, 10,000 and 50,000 events in 100 conversations, beside
# curl fetching the same page from the local service with the same
# credentials, interleaved pair by pair; with the peak memory of each.
# Usage: bench/messages.sh [runs]   (default 20; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
sizes=(1000 10000 50000)
. bench/local_service.sh
. bench/inbox_fixture.sh
make_conversations 100
conversation=${conversations[0]}

for n in "${sizes[@]}"; do
  make_profile "m$n" "$n"
  # The first read builds the index from the files, as after an upgrade.
  "$bin" messages --profile "m$n" --conversation-id "$conversation" --backwards true --limit 100 >/dev/null
done
# The index skips the listing once the inbox has stood unchanged a second.
sleep 1.1
page="$url/v1/conversations/$conversation/messages?backwards=true&limit=100"
peer() { curl -s -f -K "$work/curlrc" "$page"; }
peer >/dev/null
rss_curl=$(peak_rss curl -s -f -K "$work/curlrc" "$page")
rss_https=$(curl_https_rss)

printf 'runs: %d pairs per inbox, interleaved (ours, curl, ...); load average %s\n' "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%8s %12s %12s %8s %12s %12s\n' "events" "messages" "curl" "ratio" "items" "peak RSS"
declare -A rss
for n in "${sizes[@]}"; do
  ours() { "$bin" messages --profile "m$n" --conversation-id "$conversation" --backwards true --limit 100; }
  items=$(ours | grep -o '"seq":' | wc -l)
  pairs "$runs" ours peer
  rss[$n]=$(peak_rss "$bin" messages --profile "m$n" --conversation-id "$conversation" --backwards true --limit 100)
  printf '%8d %9d us %9d us %8s %12d %8d KiB\n' "$n" "$ours_us" "$peer_us" "$ratio" "$items" "${rss[$n]}"
  last_ratio=$ratio
done
printf 'curl: peak RSS %d KiB for this page, %d KiB for one HTTPS request\n' "$rss_curl" "$rss_https"
awk -v r="$last_ratio" 'BEGIN {printf "50,000 events within 1.5 times curl: %s\n", (r <= 1.5) ? "yes" : "no"}'
awk -v a="${rss[50000]}" -v b="${rss[1000]}" \
  'BEGIN {printf "peak RSS under 20 MB: %s; 50,000 / 1,000: %.2f\n", (a < 20480) ? "yes" : "no", a / b}'
