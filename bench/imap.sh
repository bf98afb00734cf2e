#!/usr/bin/env bash
# One mail.search through the IMAP adapter (connect, login, examine, search,
# fetch of the last 20) beside curl doing the same commands on the same
# Dovecot (one curl process, one connection: login, select, UID SEARCH, then
# UID FETCH of the last 20), each a fresh process, median of the runs.
# Usage: bench/imap.sh [runs] [messages]   (defaults 10 and 10000; needs build/ and dovecot)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
count=${2:-10000}
bench=build/bin/aq-imap-bench
[ -x "$bench" ] || { echo "build first: ninja -C build aq-imap-bench" >&2; exit 1; }
command -v dovecot >/dev/null || { echo "dovecot missing: scripts/install-deps.sh" >&2; exit 1; }

password=bench-pass-1
work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkfifo "$work/in"
"$bench" serve "$count" "$password" <"$work/in" >"$work/out" &
exec 3>"$work/in"
for _ in $(seq 600); do [ -s "$work/out" ] && break; sleep 0.1; done
read -r port cafile <"$work/out"
[ -n "${port:-}" ] || { echo "the bench Dovecot did not start" >&2; exit 1; }

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%d\n", m}'; }

first=$((count - 19)); [ "$first" -ge 1 ] || first=1
url="imaps://localhost:$port/INBOX"
ours() { "$bench" search "$port" "$cafile" "$password"; }
theirs() {
  curl -s --cacert "$cafile" --resolve "localhost:$port:127.0.0.1" --user "bench@example.test:$password" \
    "$url" -X 'UID SEARCH CHARSET UTF-8 SINCE 1-Jan-2025 BEFORE 1-Jan-2026 FROM "sender@example.test"' \
    --next -s --cacert "$cafile" --resolve "localhost:$port:127.0.0.1" --user "bench@example.test:$password" \
    "$url" -X "UID FETCH $first:$count (UID INTERNALDATE BODYSTRUCTURE)"
}
measure() {
  local i start end
  for i in $(seq "$runs"); do
    start=$(now_ns); "$@" >/dev/null; end=$(now_ns)
    echo $(( (end - start) / 1000 ))
  done
}

# Warm Dovecot's index and header cache for both before anything is timed.
ours >"$work/check"
theirs >"$work/check-curl"
echo "adapter: $(cat "$work/check")"
echo "curl: $(grep -c ' FETCH (' "$work/check-curl" || true) messages fetched"

a=$(measure ours | median)
b=$(measure theirs | median)
printf 'messages: %d, runs: %d each\n' "$count" "$runs"
printf 'adapter mail.search:        median %d us\n' "$a"
printf 'curl search + fetch:        median %d us\n' "$b"
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio (adapter / curl): %.2f (target <= 1.20)\n", a / b}'
