#!/usr/bin/env bash
# Throughput and peak memory of a 100 MiB upload (`agent-quorvel file upload`)
# and download (`agent-quorvel file download`) through the local service on
# loopback, beside curl moving the same file to and from the same endpoints
# with the same credentials, in one run. Our download flushes the file to
# storage before it reports success, so curl is timed twice: alone, and
# followed by `sync FILE`.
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

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%d\n", m}'; }
id_of() { sed -nE 's/.*"id":"([0-9a-f]+)".*/\1/p'; }

# One timed command: its wall time (us) goes to the named file, its peak RSS (KiB) to another.
timed() {
  local times=$1 rss=$2
  shift 2
  start=$(now_ns)
  /usr/bin/time -o "$work/rss" -f %M "$@" >"$work/out"
  end=$(now_ns)
  echo $(( (end - start) / 1000 )) >>"$times"
  tail -n1 "$work/rss" >>"$rss"
}

: >"$work/up_ours"; : >"$work/up_curl"; : >"$work/down_ours"; : >"$work/down_curl"; : >"$work/down_curl_sync"
: >"$work/rss_up_ours"; : >"$work/rss_down_ours"; : >"$work/rss_curl"
for i in $(seq "$runs"); do
  timed "$work/up_ours" "$work/rss_up_ours" "$bin" file upload --path "$work/payload.bin"
  ours_id=$(id_of <"$work/out")
  timed "$work/up_curl" "$work/rss_curl" curl -sS -f -K "$work/curlrc" \
    -F "file=@$work/payload.bin;type=application/octet-stream" "$url/v1/files"
  curl_id=$(id_of <"$work/out")
  [ -n "$ours_id" ] && [ -n "$curl_id" ] || { echo "an upload failed" >&2; exit 1; }

  rm -f "$work/got_ours" "$work/got_curl"
  timed "$work/down_ours" "$work/rss_down_ours" "$bin" file download --file-id "$ours_id" --path "$work/got_ours"
  timed "$work/down_curl" "$work/rss_curl" curl -sS -f -K "$work/curlrc" -o "$work/got_curl" \
    "$url/v1/files/$curl_id/content"
  # Our download ends with the file flushed to storage; curl's does not, so
  # curl is also timed followed by that same flush.
  rm -f "$work/got_curl"
  start=$(now_ns)
  curl -sS -f -K "$work/curlrc" -o "$work/got_curl" "$url/v1/files/$curl_id/content"
  sync "$work/got_curl"
  end=$(now_ns)
  echo $(( (end - start) / 1000 )) >>"$work/down_curl_sync"
  cmp -s "$work/payload.bin" "$work/got_ours" && cmp -s "$work/payload.bin" "$work/got_curl" \
    || { echo "a download differs from the file sent" >&2; exit 1; }
done

mib_s() { awk -v us="$1" -v n="$size" 'BEGIN {printf "%.1f", n / 1048576 / (us / 1e6)}'; }
up_ours=$(median <"$work/up_ours"); up_curl=$(median <"$work/up_curl")
down_ours=$(median <"$work/down_ours"); down_curl=$(median <"$work/down_curl")
down_curl_sync=$(median <"$work/down_curl_sync")
peak() { sort -n "$1" | tail -n1; }

printf 'file: 100 MiB, %d runs each, service %s (median wall time per transfer)\n' "$runs" "$url"
printf 'upload    agent-quorvel %7s MiB/s   curl %7s MiB/s   ratio %s (target >= 0.80)\n' \
  "$(mib_s "$up_ours")" "$(mib_s "$up_curl")" "$(awk -v a="$up_ours" -v b="$up_curl" 'BEGIN {printf "%.2f", b / a}')"
printf 'download  agent-quorvel %7s MiB/s   curl %7s MiB/s   ratio %s (target >= 0.80)\n' \
  "$(mib_s "$down_ours")" "$(mib_s "$down_curl")" "$(awk -v a="$down_ours" -v b="$down_curl" 'BEGIN {printf "%.2f", b / a}')"
printf 'download  agent-quorvel %7s MiB/s   curl+sync %s MiB/s   ratio %s (both flush the file)\n' \
  "$(mib_s "$down_ours")" "$(mib_s "$down_curl_sync")" \
  "$(awk -v a="$down_ours" -v b="$down_curl_sync" 'BEGIN {printf "%.2f", b / a}')"
printf 'peak RSS  agent-quorvel upload %d KiB, download %d KiB; curl %d KiB (target < 16384 KiB)\n' \
  "$(peak "$work/rss_up_ours")" "$(peak "$work/rss_down_ours")" "$(peak "$work/rss_curl")"
