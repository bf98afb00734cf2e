#!/usr/bin/env bash
# Wall time of a 20 MiB `agent-quorvel file upload` to the local service on
# loopback, for each pairing of a Linux and a Windows (under Wine) client and
# service, so that a slow pairing shows which side the time goes to. Each
# time includes the program's start (about 0.1 s under Wine).
# Usage: bench/windows_upload.sh [runs]   (default 5; needs build/ and
# build-windows/, see scripts/build-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
linux=build/bin
windows=${AQ_WINDOWS_BUILD:-build-windows}/bin
for f in "$linux/agent-quorvel" "$linux/agent-quorvel-local-service" \
  "$windows/agent-quorvel.exe" "$windows/agent-quorvel-local-service.exe"; do
  [ -x "$f" ] || { echo "build first: missing $f" >&2; exit 1; }
done
export WINEPREFIX=${WINEPREFIX:-${AQ_WINDOWS_BUILD:-$PWD/build-windows}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. bench/measure.sh
# Wine's session processes start once, holding /dev/null rather than our pipes.
wineboot -i >/dev/null 2>&1 </dev/null
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true

head -c $((20 << 20)) /dev/urandom >"$work/payload.bin"
run() { case "$1" in *.exe) wine "$@" ;; *) "$@" ;; esac; }
# A path as the program given takes it: under Wine the Unix root is drive Z:.
as_seen_by() { case "$1" in *.exe) local p="Z:$2" && printf '%s' "${p//\//\\}" ;; *) printf '%s' "$2" ;; esac; }

# pairing CLIENT SERVICE: prints the median upload time in ms.
pairing() {
  local client=$1 service=$2 dir announced url invite i s
  dir=$(mktemp -d "$work/pair.XXXXXX")
  mkfifo "$dir/ctl"
  run "$service" <"$dir/ctl" >"$dir/service.json" 2>/dev/null &
  exec 3>"$dir/ctl"
  for _ in $(seq 400); do [ -s "$dir/service.json" ] && break; sleep 0.05; done
  read -r announced <"$dir/service.json"
  url=$(printf '%s' "$announced" | sed -nE 's/.*"url":"([^"]+)".*/\1/p')
  invite=$(printf '%s' "$announced" | sed -nE 's/.*"invite":"([^"]+)".*/\1/p')
  export AGENT_QUORVEL_HOME
  AGENT_QUORVEL_HOME=$(as_seen_by "$client" "$dir/home")
  AGENT_QUORVEL_INVITE="$invite" run "$client" setup --server "$url" >/dev/null </dev/null
  : >"$dir/times"
  for i in $(seq "$runs"); do
    s=${EPOCHREALTIME/./}
    run "$client" file upload --path "$(as_seen_by "$client" "$work/payload.bin")" >"$dir/out" </dev/null
    echo $(( (${EPOCHREALTIME/./} - s) / 1000 )) >>"$dir/times"
    grep -q '"id"' "$dir/out" || { echo "an upload failed" >&2; exit 1; }
  done
  exec 3>&-
  wait
  median <"$dir/times"
}

printf '20 MiB upload, median of %d; load average %s\n' "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'linux client   -> linux service   %6s ms\n' "$(pairing "$linux/agent-quorvel" "$linux/agent-quorvel-local-service")"
printf 'windows client -> linux service   %6s ms\n' "$(pairing "$windows/agent-quorvel.exe" "$linux/agent-quorvel-local-service")"
printf 'linux client   -> windows service %6s ms\n' "$(pairing "$linux/agent-quorvel" "$windows/agent-quorvel-local-service.exe")"
printf 'windows client -> windows service %6s ms (target < 1000)\n' "$(pairing "$windows/agent-quorvel.exe" "$windows/agent-quorvel-local-service.exe")"
