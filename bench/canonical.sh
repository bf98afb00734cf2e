#!/usr/bin/env bash
# Canonical of a generated 1 MiB body (bench/canonical_body.py: records with
# unsorted keys, nesting, long strings with escapes and non-ASCII text,
# numbers of every form) beside Python's json.loads + json.dumps(sort_keys=True,
# separators=(",", ":")) of the same file, in one run. Prints throughput in
# MiB/s for both and their ratio, the heap peak of one Canonical call
# against the input size, and both processes' peak resident size.
# Usage: bench/canonical.sh [runs] [bytes]   (defaults 50 and 1048576)
# Builds the benchmark program in a Release tree (build-release, or
# $AQ_BENCH_BUILD) the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
bytes=${2:-1048576}
out=${AQ_BENCH_BUILD:-build-release}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAQ_TESTS=OFF >/dev/null
fi
ninja -C "$out" -j3 aq_canonical_bench >/dev/null
bin=$out/bin/aq_canonical_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
body=$work/body.json
python3 bench/canonical_body.py "$bytes" >"$body"

ours=$(/usr/bin/time -f %M -o "$work/ours.rss" "$bin" "$body" "$runs")
ours_rss=$(cat "$work/ours.rss")
python=$(/usr/bin/time -f %M -o "$work/python.rss" python3 -c '
import json, sys, time
data = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2])
json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"))
start = time.perf_counter()
for _ in range(runs):
    json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"))
seconds = time.perf_counter() - start
print("%.1f" % (runs * len(data) / (1 << 20) / seconds))
' "$body" "$runs")
python_rss=$(cat "$work/python.rss")

field() { printf '%s' "$ours" | sed -E "s/.*\"$1\":([0-9.]+).*/\1/"; }
mibs=$(field mib_per_s)
awk -v ours="$mibs" -v py="$python" -v input="$(field input_bytes)" -v heap="$(field heap_peak_bytes)" \
  -v ratio="$(field heap_peak_ratio)" -v rss="$ours_rss" -v pyrss="$python_rss" -v runs="$runs" 'BEGIN {
  printf "input: %d bytes, %d runs each\n", input, runs
  printf "Canonical:                      %8.1f MiB/s\n", ours
  printf "python3 json.loads+dumps:       %8.1f MiB/s\n", py
  printf "ratio:                          %8.2fx  (target >= 1.5x)\n", ours / py
  printf "Canonical heap peak of a call:  %8d bytes = %.2fx input  (target <= 4x)\n", heap, ratio
  printf "peak resident: Canonical %d KiB, python3 %d KiB\n", rss, pyrss
}'
