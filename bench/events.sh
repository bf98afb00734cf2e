#!/usr/bin/env bash
# Wall time of one `events` pass over an inbox of 10,000 stored events,
# against the local service (which has nothing newer to hand out, so the pass
# is the inbox's own work: listing and checking every stored event, the
# acknowledgement, the access check and the output). Two figures: the
# one-shot command, a new process that must read every event file once, and a
# pass inside a running `source-session`, whose read cache is warm as in every
# long-running front end. Beside them, `cat` over the same files: the floor
# of reading them at all on this machine.
# Usage: bench/events.sh [runs] [events]   (defaults 20 and 10000; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
count=${2:-10000}
. bench/local_service.sh
conversation=$(printf '%s' "$enrolled" | sed -E 's/.*"conversation_id":"([^"]*)".*/\1/')

# The stored events, written as collection writes them: one file per event,
# named by its ID. The service's own stream stays behind them.
inbox="$AGENT_QUORVEL_HOME/profiles/default/inbox"
mkdir -m 700 "$inbox"
for i in $(seq "$count"); do
  printf '{\n  "id": %d,\n  "type": "message.created",\n  "conversation_id": "%s",\n  "data": {"id": "m%d", "conversation_id": "%s", "seq": %d, "kind": "text", "body": {"text": "message number %d of the benchmark"}},\n  "created_at": "2025-06-01T10:00:00Z"\n}\n' \
    "$i" "$conversation" "$i" "$conversation" "$i" "$i" >"$inbox/$(printf '%020d' "$i").json"
done

"$bin" events >/dev/null
bytes=$("$bin" events | wc -c)
samples=$(for _ in $(seq "$runs"); do
  start=$(now_ns); "$bin" events >/dev/null; end=$(now_ns)
  echo $(( (end - start) / 1000 ))
done)
cold=$(printf '%s\n' "$samples" | median)
rss=$(/usr/bin/time -f %M "$bin" events 2>&1 >/dev/null | tail -n1)

floor=$(for _ in $(seq "$runs"); do
  start=$(now_ns); cat "$inbox"/*.json >/dev/null; end=$(now_ns)
  echo $(( (end - start) / 1000 ))
done | median)

# One request at a time through the channel, each answer read before the next
# request goes; the first pass fills the cache and is not counted.
coproc SESSION { "$bin" source-session; }
warm_samples=$(for i in $(seq 0 "$runs"); do
  start=$(now_ns)
  printf '{"id":%d,"action":"events"}\n' "$((i + 1))" >&"${SESSION[1]}"
  IFS= read -r answer <&"${SESSION[0]}"
  end=$(now_ns)
  case "$answer" in *'"result"'*) ;; *) echo "source-session answered: $answer" >&2; exit 1 ;; esac
  [ "$i" -gt 0 ] && echo $(( (end - start) / 1000 ))
done)
exec {SESSION[1]}>&-
wait "$SESSION_PID" 2>/dev/null || true
warm=$(printf '%s\n' "$warm_samples" | median)

printf 'inbox: %d stored events; one pass prints %d bytes (the first 100 due events)\n' "$count" "$bytes"
printf 'events, one-shot command:       median %6d us over %d runs, peak RSS %d KiB\n' "$cold" "$runs" "$rss"
printf 'events, pass in source-session: median %6d us over %d runs\n' "$warm" "$runs"
printf 'cat of the same %d files:    median %6d us (reading them at all)\n' "$count" "$floor"
awk -v a="$warm" 'BEGIN {printf "warm pass under 100 ms: %s\n", (a < 100000) ? "yes" : "no"}'
awk -v a="$cold" -v f="$floor" 'BEGIN {printf "one-shot pass under 100 ms: %s (%.2f times the cat floor)\n", (a < 100000) ? "yes" : "no", a / f}'
