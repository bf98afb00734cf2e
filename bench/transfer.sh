#!/usr/bin/env bash
# Throughput and peak memory of a 100 MiB upload (`agent-quorvel file upload`)
# and download (`agent-quorvel file download`) through the local service on
# loopback, beside curl moving the same file to and from the same endpoints
# with the same credentials, interleaved pair by pair (the ratio is the
# median of the per-pair ratios). Our download flushes the file to storage
# before it reports success, so curl's download is followed by `sync FILE`.
# Usage: bench/transfer.sh [runs] [--tls]   (default 3 runs; needs a build in build/)
#   --tls  the service speaks HTTPS with the test CA (curl trusts it too)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
tls=
for arg in "$@"; do
  case "$arg" in
    --tls) tls=--tls ;;
    *) runs=$arg ;;
  esac
done
bin=build/bin/agent-quorvel
service=build/bin/agent-quorvel-local-service
[ -x "$bin" ] && [ -x "$service" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. testing/local_service/start_local_service.sh
start_local_service $tls
[ -n "$ca_file" ] && export SSL_CERT_FILE="$ca_file"
export AGENT_QUORVEL_HOME="$work/home"
AGENT_QUORVEL_INVITE="$invite" "$bin" setup --server "$url" >/dev/null

# curl gets the credentials the profile holds; they stay in this temporary home.
profile="$AGENT_QUORVEL_HOME/profiles/default/profile.json"
pfield() { sed -nE "s/.*\"$1\": \"([^\"]*)\".*/\1/p" "$profile" | head -n1; }
{
  printf 'header = "Authorization: Bearer %s"\n' "$(pfield agent_token)"
  printf 'header = "X-Device-ID: %s"\n' "$(pfield device_id)"
  printf 'header = "X-Instance-ID: %s"\n' "$(pfield instance_id)"
  [ -n "$ca_file" ] && printf 'cacert = "%s"\n' "$ca_file"
} >"$work/curlrc"
chmod 600 "$work/curlrc"

size=104857600
head -c "$size" /dev/urandom >"$work/payload.bin"

. bench/measure.sh
id_of() { sed -nE 's/.*"id":"([0-9a-f]+)".*/\1/p'; }

# One timed command: its wall time (us) is echoed, its peak RSS (KiB) goes
# to the named file, its output to $work/out.
timed() {
  local rss=$1 s
  shift
  s=${EPOCHREALTIME/./}
  /usr/bin/time -o "$work/rss" -f %M "$@" >"$work/out"
  echo $(( ${EPOCHREALTIME/./} - s ))
  tail -n1 "$work/rss" >>"$rss"
}

# Pair by pair, ours first: a change of load weighs on both sides alike.
: >"$work/up"; : >"$work/down"
: >"$work/rss_up_ours"; : >"$work/rss_down_ours"; : >"$work/rss_curl"
for i in $(seq "$runs"); do
  a=$(timed "$work/rss_up_ours" "$bin" file upload --path "$work/payload.bin")
  ours_id=$(id_of <"$work/out")
  # curl sends the same form with its length announced, as ours does.
  b=$(timed "$work/rss_curl" curl -sS -f -K "$work/curlrc" \
    -F "file=@$work/payload.bin;type=application/octet-stream" "$url/v1/files")
  curl_id=$(id_of <"$work/out")
  [ -n "$ours_id" ] && [ -n "$curl_id" ] || { echo "an upload failed" >&2; exit 1; }
  echo "$a $b" >>"$work/up"

  rm -f "$work/got_ours" "$work/got_curl"
  a=$(timed "$work/rss_down_ours" "$bin" file download --file-id "$ours_id" --path "$work/got_ours")
  # Our download ends with the file flushed to storage; curl's does not, so
  # its peer is curl followed by that same flush.
  b=$(timed "$work/rss_curl" sh -c 'curl -sS -f -K "$1" -o "$2" "$3" && sync "$2"' sh \
    "$work/curlrc" "$work/got_curl" "$url/v1/files/$curl_id/content")
  echo "$a $b" >>"$work/down"
  cmp -s "$work/payload.bin" "$work/got_ours" && cmp -s "$work/payload.bin" "$work/got_curl" \
    || { echo "a download differs from the file sent" >&2; exit 1; }
done

mib_s() { awk -v us="$1" -v n="$size" 'BEGIN {printf "%.1f", n / 1048576 / (us / 1e6)}'; }
# Throughput ratio peer time / our time per pair, then the median.
column() { awk -v c="$2" '{print $c}' "$1" | median; }
pair_ratio() { awk '{printf "%.6f\n", $2 / $1}' "$1" | median 2; }
peak() { sort -n "$1" | tail -n1; }

printf 'file: 100 MiB, %d pairs, interleaved, service %s; load average %s\n' "$runs" "$url" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'upload    agent-quorvel %7s MiB/s   curl      %7s MiB/s   ratio %s (target >= 0.95)\n' \
  "$(mib_s "$(column "$work/up" 1)")" "$(mib_s "$(column "$work/up" 2)")" "$(pair_ratio "$work/up")"
printf 'download  agent-quorvel %7s MiB/s   curl+sync %7s MiB/s   ratio %s (target >= 1.00, both flush the file)\n' \
  "$(mib_s "$(column "$work/down" 1)")" "$(mib_s "$(column "$work/down" 2)")" "$(pair_ratio "$work/down")"
printf 'peak RSS  agent-quorvel upload %d KiB, download %d KiB; curl %d KiB (target < 16384 KiB)\n' \
  "$(peak "$work/rss_up_ours")" "$(peak "$work/rss_down_ours")" "$(peak "$work/rss_curl")"
