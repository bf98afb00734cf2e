#!/usr/bin/env bash
# The secure broker under load beside the floor: 50 kept-alive callers
# alternating GET /v1/targets (one pinned target, hashed on every call) and
# POST /v1/status (the local record under its lock, then the status query to a
# stand-in service) for 30 s, while slow-loris callers send one byte a second;
# then the same callers against a minimal Beast server that answers a fixed 200.
# Prints requests per second, p50 and p99 latency, failures, the broker's peak
# RSS in the first and the last 10 s, and when the slow callers were cut.
# Usage: bench/secure_broker.sh [seconds] [callers] [slow callers]   (defaults 30, 50, 10; needs build/)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
callers=${2:-50}
lorises=${3:-10}
bench=build/bin/aq-broker-bench
exe=build/bin/agent-quorvel
for b in "$bench" "$exe"; do
  [ -x "$b" ] || { echo "build first: ninja -C build agent-quorvel aq-broker-bench" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
# The servers start inside command substitutions, so their pids come back
# through files rather than through the array.
cleanup() {
  for f in "$work"/*.pid; do [ -e "$f" ] && pids+=("$(cat "$f")"); done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"
}
trap cleanup EXIT

start_server() {  # mode args... -> prints the port; the pid goes into MODE.pid
  "$bench" "$@" >"$work/$1.port" &
  echo $! >"$work/$1.pid"
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.05; done
  head -1 "$work/$1.port"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

id=0123456789abcdef0123456789abcdef
conv=bench-conversation
token=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
svc=$(start_server service "$id" "$conv")
home=$work/home
dir=$home/profiles/default
mkdir -p "$dir"; chmod 700 "$home" "$home/profiles" "$dir"
cat >"$dir/profile.json" <<JSON
{"server_url": "http://127.0.0.1:$svc", "agent_token": "bench-agent", "device_id": "d1",
 "instance_id": "i1", "machine_name": "bench", "user": {"id": "u1"}, "org": {"id": "o1"}}
JSON
head -c 64 /dev/urandom >"$dir/secure-broker-signing.key"; chmod 600 "$dir/secure-broker-signing.key"
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/target.sh"; chmod 700 "$work/target.sh"
digest=$(sha256sum "$work/target.sh" | cut -d' ' -f1)
target="{\"conversation_id\": \"$conv\", \"title\": \"Bench\", \"purpose\": \"load\", \"destination\": \"nowhere\", \"executable\": \"$work/target.sh\", \"sha256\": \"$digest\"}"
echo "{\"t1\": $target}" >"$dir/secure-targets.json"
# Attempted, so the sweep leaves it alone; the status route still reads it.
echo "{\"id\": \"$id\", \"target_id\": \"t1\", \"server\": \"http://127.0.0.1:$svc\", \"target\": $target, \"private_key\": null, \"expires\": \"2200-01-01T00:00:00Z\", \"attempted\": true}" >"$dir/secure-$id.json"
echo "$token" >"$work/token"; chmod 600 "$work/token"

port=$(free_port)
AGENT_QUORVEL_HOME=$home http_proxy= "$exe" secure-broker --listen "127.0.0.1:$port" --token-file "$work/token" &
broker=$!
pids+=($broker)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

# The broker's resident size once a second while the load runs.
( while kill -0 "$broker" 2>/dev/null; do
    awk '/^VmRSS:/ {print $2}' "/proc/$broker/status" 2>/dev/null || true; sleep 1
  done ) >"$work/rss" &
pids+=($!)

ours=$("$bench" load "$port" "$token" "$conv" "$id" "$callers" "$seconds" "$lorises")
kill -TERM "$broker"; wait "$broker" 2>/dev/null || true
floor_port=$(start_server floor)
floor=$("$bench" load "$floor_port" "$token" "$conv" "$id" "$callers" "$seconds" 0)

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
rss_first=$(head -10 "$work/rss" | sort -n | tail -1)
rss_last=$(tail -10 "$work/rss" | sort -n | tail -1)
rss_peak=$(sort -n "$work/rss" | tail -1)
printf '%-14s %10s %10s %10s %8s\n' "" "req/s" "p50 ms" "p99 ms" "failed"
printf '%-14s %10s %10s %10s %8s\n' "secure broker" "$(field "$ours" rps)" "$(field "$ours" p50_ms)" \
  "$(field "$ours" p99_ms)" "$(field "$ours" failed)"
printf '%-14s %10s %10s %10s %8s\n' "floor (Beast)" "$(field "$floor" rps)" "$(field "$floor" p50_ms)" \
  "$(field "$floor" p99_ms)" "$(field "$floor" failed)"
echo "broker RSS: peak ${rss_peak} KiB; first 10 s ${rss_first} KiB, last 10 s ${rss_last} KiB"
echo "slow callers: $(field "$ours" loris_cut) cut after $(field "$ours" loris_cut_min_s)-$(field "$ours" loris_cut_max_s) s, $(field "$ours" loris_not_cut) not cut"
python3 - "$ours" "$floor" "$rss_first" "$rss_last" <<'PY'
import json, sys
ours, floor = json.loads(sys.argv[1]), json.loads(sys.argv[2])
first, last = int(sys.argv[3]), int(sys.argv[4])
checks = [
    ("rate at least half the floor's", ours["rps"] >= 0.5 * floor["rps"]),
    ("p99 under 20 ms", ours["p99_ms"] < 20),
    ("no failed request", ours["failed"] == 0),
    ("RSS flat (last 10 s within 10% of the first)", last <= first * 1.10),
    ("slow callers cut at the 5 s header limit", ours["loris_not_cut"] == 0 and ours["loris_cut"] > 0
     and 4.5 <= ours["loris_cut_min_s"] and ours["loris_cut_max_s"] <= 6.5),
]
for name, ok in checks:
    print(("ok    " if ok else "MISSED"), name)
sys.exit(0 if all(ok for _, ok in checks) else 1)
PY
