#!/usr/bin/env bash
# How the one-shot `events` pass grows with the inbox: inboxes of 1,000,
# 10,000 and 50,000 stored events over 100 conversations, against the local
# service (which has nothing newer to hand out, so the pass is the inbox's
# own work: the listing, the index, the acknowledgement, the access checks
# and the first 100 due events printed). The three are timed in turn, run by
# run, so that a change of load weighs on all alike; the first pass over
# each inbox, which builds the index from files an older build wrote, is
# shown apart.
# Usage: bench/events.sh [runs]   (default 20; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
sizes=(1000 10000 50000)
. bench/local_service.sh
. bench/inbox_fixture.sh
make_conversations 100

for n in "${sizes[@]}"; do make_profile "e$n" "$n"; done
declare -A first
for n in "${sizes[@]}"; do
  s=${EPOCHREALTIME/./}; "$bin" events --profile "e$n" >/dev/null; first[$n]=$(( ${EPOCHREALTIME/./} - s ))
done
# The index skips the listing once the inbox has stood unchanged a second.
sleep 1.1
for n in "${sizes[@]}"; do "$bin" events --profile "e$n" >/dev/null; done
bytes=$("$bin" events --profile e1000 | wc -c)

for n in "${sizes[@]}"; do : >"$work/t$n"; done
for _ in $(seq "$runs"); do
  for n in "${sizes[@]}"; do
    s=${EPOCHREALTIME/./}; "$bin" events --profile "e$n" >/dev/null; echo $(( ${EPOCHREALTIME/./} - s )) >>"$work/t$n"
  done
done

printf 'runs: %d per inbox, interleaved; load average %s; one pass prints %d bytes (the first 100 due events)\n' \
  "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)" "$bytes"
printf '%8s %14s %14s %12s\n' "events" "one-shot" "first pass" "peak RSS"
declare -A med
for n in "${sizes[@]}"; do
  med[$n]=$(median <"$work/t$n")
  printf '%8d %11d us %11d us %8d KiB\n' "$n" "${med[$n]}" "${first[$n]}" "$(peak_rss "$bin" events --profile "e$n")"
done
awk -v a="${med[10000]}" 'BEGIN {printf "10,000 events under 30 ms: %s\n", (a < 30000) ? "yes" : "no"}'
awk -v a="${med[50000]}" -v b="${med[1000]}" \
  'BEGIN {printf "50,000 / 1,000: %.2f (target <= 1.50): %s\n", a / b, (a / b <= 1.5) ? "yes" : "no"}'
