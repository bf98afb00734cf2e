#!/usr/bin/env bash
# The credential broker under load beside the floor: 50 kept-alive callers
# alternating GET /v1/capabilities and POST /v1/operations/status of a settled
# operation (answered from its journal, no service call) for 30 s, while
# slow-loris callers send one byte a second; then the same callers against a
# minimal Beast server that answers a fixed 200. The operation is a real one:
# a protected file deleted through the broker against the local service.
# Prints requests per second, p50 and p99 latency, failures, the broker's peak
# RSS in the first and the last 10 s, when the slow callers were cut and how
# far apart the maintenance passes came.
# Usage: bench/credential_broker.sh [seconds] [callers] [slow callers]   (defaults 30, 50, 10; needs build/)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
callers=${2:-50}
lorises=${3:-10}
bench=build/bin/aq-broker-bench
bin=build/bin/agent-quorvel
for b in "$bench" "$bin" build/bin/agent-quorvel-local-service; do
  [ -x "$b" ] || { echo "build first: ninja -C build agent-quorvel agent-quorvel-local-service aq-broker-bench" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. testing/local_service/start_local_service.sh
. testing/local_service/credential_host.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
mkdir -p "$work/files"; chmod 700 "$work/files"
echo "bench" >"$work/files/report.txt"; chmod 600 "$work/files/report.txt"
enrol_credential_host host "\"protected_files\": {\"report\": \"$work/files/report.txt\"}"
start_credential_broker host
pids+=("$broker_pid")

# One operation to its end: started, approved, executed and reported.
id=0123456789abcdef0123456789abcdef
broker_call POST /v1/operations/start \
  "{\"id\":\"$id\",\"task_id\":\"$id\",\"thread_id\":\"bench\",\"runtime_id\":\"bench\",\"action\":\"file.delete\",\"file_id\":\"report\"}" >/dev/null
curl -sf -X POST "$url/_emulator/authorization-requests/$id/decision" -H 'Content-Type: application/json' \
  -d '{"state":"approved"}' >/dev/null
for _ in $(seq 100); do
  broker_call POST /v1/operations/status "{\"id\":\"$id\"}" | grep -q '"state":"succeeded"' && break
  sleep 0.1
done
broker_call POST /v1/operations/status "{\"id\":\"$id\"}" | grep -q '"state":"succeeded"' ||
  { echo "the bench operation did not succeed" >&2; exit 1; }

# The broker's resident size once a second while the load runs.
( while kill -0 "$broker_pid" 2>/dev/null; do
    awk '/^VmRSS:/ {print $2}' "/proc/$broker_pid/status" 2>/dev/null || true; sleep 1
  done ) >"$work/rss" &
pids+=($!)

# The maintenance pass under the load, seen from the service: every pass on a
# single-user host asks for a mail job, so the times at which those claims
# show in the emulator's request log are the times of the passes.
python3 - "$url/_emulator/requests" >"$work/passes" <<'PY' &
import json, sys, time, urllib.request
seen = None
while True:
    try:
        with urllib.request.urlopen(sys.argv[1], timeout=2) as r:
            items = json.load(r)["items"]
    except Exception:
        time.sleep(0.1)
        continue
    n = sum(1 for i in items if i["target"].startswith("/v1/mail-jobs/claim"))
    if seen is not None and n > seen:
        print(time.monotonic(), flush=True)
    seen = n
    time.sleep(0.1)
PY
pids+=($!)
passes_pid=$!

export AQ_BENCH_GET=/v1/capabilities AQ_BENCH_POST=/v1/operations/status AQ_BENCH_POST_BODY="{\"id\":\"$id\"}"
ours=$("$bench" load "$broker_port" "$token" unused "$id" "$callers" "$seconds" "$lorises")
kill "$passes_pid" 2>/dev/null || true
kill -TERM "$broker_pid"; wait "$broker_pid" 2>/dev/null || true
"$bench" floor >"$work/floor.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/floor.port" ] && break; sleep 0.05; done
floor=$("$bench" load "$(head -1 "$work/floor.port")" "$token" unused "$id" "$callers" "$seconds" 0)

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
rss_first=$(head -10 "$work/rss" | sort -n | tail -1)
rss_last=$(tail -10 "$work/rss" | sort -n | tail -1)
rss_peak=$(sort -n "$work/rss" | tail -1)
printf '%-18s %10s %10s %10s %8s\n' "" "req/s" "p50 ms" "p99 ms" "failed"
for row in "credential broker:$ours" "floor (Beast):$floor"; do
  printf '%-18s %10s %10s %10s %8s\n' "${row%%:\{*}" "$(field "${row#*:}" rps)" "$(field "${row#*:}" p50_ms)" \
    "$(field "${row#*:}" p99_ms)" "$(field "${row#*:}" failed)"
done
echo "broker RSS: peak ${rss_peak} KiB; first 10 s ${rss_first} KiB, last 10 s ${rss_last} KiB"
echo "slow callers: $(field "$ours" loris_cut) cut after $(field "$ours" loris_cut_min_s)-$(field "$ours" loris_cut_max_s) s, $(field "$ours" loris_not_cut) not cut"
python3 - "$ours" "$floor" "$rss_first" "$rss_last" "$work/passes" <<'PY'
import json, sys
ours, floor = json.loads(sys.argv[1]), json.loads(sys.argv[2])
first, last = int(sys.argv[3]), int(sys.argv[4])
times = [float(line) for line in open(sys.argv[5]) if line.strip()]
gaps = [b - a for a, b in zip(times, times[1:])]
if gaps:
    print("maintenance passes: %d seen, %.2f-%.2f s apart" % (len(times), min(gaps), max(gaps)))
else:
    print("maintenance passes: %d seen" % len(times))
checks = [
    ("maintenance pass every 5 s (+-1 s)", len(gaps) >= 3 and all(4.0 <= g <= 6.0 for g in gaps)),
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
