#!/usr/bin/env bash
# The unattended Codex bridge against the local service, with the fake Codex:
# 1. idle (no messages) over a window: resident memory, sampled every second,
#    and CPU time, as a share of one core;
# 2. with the merge window at 0, the time from a message's event becoming
#    available to the spawn of `codex exec` for it, median over N messages.
#    The clock starts just before the message is posted (so the post itself,
#    a few milliseconds of curl, is inside the figure); the spawn is the
#    moment the fake appended the run to its call log, its first act. Between
#    messages the script waits a random share of the pass interval, so the
#    posts fall at every phase of the bridge's 2-second pass loop, which
#    bounds the wait.
# No other client of this service does the same work, so the targets stand
# where a peer would: 15 MB resident, 0.5 % of one core idle, and the 2 s pass
# interval (plus the pass itself) for the latency.
# Usage: bench/bridge.sh [idle_seconds] [messages]   (defaults 60 and 20; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${1:-60}
count=${2:-20}
codex=build/bin/fake-codex/codex
[ -x "$codex" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
. bench/local_service.sh
conversation=$(printf '%s' "$enrolled" | sed -E 's/.*"conversation_id":"([^"]*)".*/\1/')

codex_home="$work/codex-home"
mkdir -p "$work/workspace" "$codex_home"
printf '{"exec":{"outcome":"reply","delay_ms":0}}\n' >"$codex_home/fake-codex-control.json"
calls="$codex_home/fake-codex-calls.jsonl"
"$bin" codex-bridge --workspace "$work/workspace" --codex-path "$codex" --codex-home "$codex_home" \
  --merge-window-ms 0 >"$work/bridge.out" 2>"$work/bridge.err" &
bridge=$!
stop_bridge() { kill -INT "$bridge" 2>/dev/null || true; wait "$bridge" 2>/dev/null || true; }
trap 'stop_bridge; cleanup' EXIT
for _ in $(seq 600); do grep -q '"status":"started"' "$work/bridge.out" 2>/dev/null && break; sleep 0.1; done
grep -q '"status":"started"' "$work/bridge.out" || { echo "the bridge did not start:" >&2; cat "$work/bridge.err" >&2; exit 1; }

# Idle: CPU ticks of the bridge (user + system, all its threads) across the
# window, resident memory each second.
ticks() { awk '{print $14 + $15}' "/proc/$bridge/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$bridge/status"; }
# Its heap and stacks alone, without the file-backed pages of its code and libraries.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$bridge/status"; }
hz=$(getconf CLK_TCK)
sleep 2  # the start-up's own work settles
t0=$(ticks); w0=$(now_ns); peak=0; anon=0; private=0
for _ in $(seq "$idle"); do
  sleep 1
  r=$(rss_kib); [ "$r" -gt "$peak" ] && peak=$r
  a=$(anon_kib); [ "$a" -gt "$anon" ] && anon=$a
  p=$(private_kib "$bridge"); [ "$p" -gt "$private" ] && private=$p
done
t1=$(ticks); w1=$(now_ns)
cpu=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v w=$((w1 - w0)) 'BEGIN {printf "%.3f", 100 * (t / hz) / (w / 1e9)}')

# Latency: one message at a time, each answered before the next is posted.
business() { grep -c '"authenticated_conversation' "$calls" 2>/dev/null || true; }
replied() { grep -c '"status":"replied"' "$work/bridge.out" || true; }
samples=$(for i in $(seq "$count"); do
  before=$(business); answered=$(replied)
  start=$(now_ns)
  curl -s -X POST "$url/_emulator/human-message" -H 'Content-Type: application/json' \
    -d "{\"conversation_id\":\"$conversation\",\"text\":\"benchmark message $i\"}" >/dev/null
  for _ in $(seq 2000); do [ "$(business)" -gt "$before" ] && break; sleep 0.002; done
  spawned=$(stat -c %.9Y "$calls" | tr -d .)
  echo $(( (spawned - start) / 1000 ))
  for _ in $(seq 2000); do [ "$(replied)" -gt "$answered" ] && break; sleep 0.005; done
  sleep "0.$(printf '%03d' $((RANDOM % 1000)))"; sleep "$((RANDOM % 2))"
done)
lat=$(printf '%s\n' "$samples" | median)
worst=$(printf '%s\n' "$samples" | sort -n | tail -n1)

printf 'idle bridge over %d s: peak resident %d KiB (%d KiB of it heap and stacks, the rest the code of the program and its libraries), CPU %s %% of one core\n' \
  "$idle" "$peak" "$anon" "$cpu"
printf 'event available -> codex exec spawn, merge window 0: median %d us, worst %d us over %d messages\n' \
  "$lat" "$worst" "$count"
printf 'bound: the 2000000 us pass interval (plus the pass)\n'
rss_https=$(curl_https_rss)
printf 'idle bridge private memory (anonymous and private dirty pages): %d KiB; curl, one HTTPS request: peak RSS %d KiB; load average %s\n' \
  "$private" "$rss_https" "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v r="$peak" 'BEGIN {printf "resident memory <= 15 MB: %s\n", (r <= 15360) ? "yes" : "no"}'
awk -v p="$private" 'BEGIN {printf "private memory <= 4 MB: %s\n", (p <= 4096) ? "yes" : "no"}'
awk -v r="$peak" -v c="$rss_https" \
  'BEGIN {printf "peak RSS within 1.3 times curl'"'"'s HTTPS request: %.2f: %s\n", r / c, (r <= 1.3 * c) ? "yes" : "no"}'
awk -v c="$cpu" 'BEGIN {printf "idle CPU <= 0.5 %% of one core: %s\n", (c <= 0.5) ? "yes" : "no"}'
awk -v l="$lat" 'BEGIN {printf "median latency within the pass interval: %s\n", (l <= 2000000) ? "yes" : "no"}'
