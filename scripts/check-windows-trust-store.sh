#!/usr/bin/env bash
# HTTPS in the Windows executable trusts the system's certificate store when
# SSL_CERT_FILE and SSL_CERT_DIR are unset: `discover` against the local
# service (HTTPS with its test CA) fails with the fixed transport line while
# the CA is not in the store, and succeeds once it is. Wine's root store is
# the host's CA bundle, read afresh by each process and never written back,
# so the CA goes into a copy of that bundle bound over it in a mount namespace
# of this check alone. Run by scripts/test-windows.sh with its Wine settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${AQ_WINDOWS_BUILD:-$root/build-windows}
host_bundle=/etc/ssl/certs/ca-certificates.crt
refused="service request failed (network, TLS, timeout, or redirect); no credential was logged"

if [ ! -f "$host_bundle" ]; then
  echo "skipped: the system store check (Wine reads the host's CA bundle, and $host_bundle is missing)"
  exit 0
fi
# Root needs no user namespace for the bind; anyone else maps themselves to root in one.
ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "skipped: the system store check (no mount namespace can be made here: ${ns[*]})"
  exit 0
fi

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkfifo "$work/ctl"
wine "$out/bin/agent-quorvel-local-service.exe" --tls <"$work/ctl" >"$work/service.json" 2>/dev/null &
exec 3>"$work/ctl"
for _ in $(seq 600); do [ -s "$work/service.json" ] && break; sleep 0.05; done
announced=$(head -n1 "$work/service.json")
url=$(printf '%s' "$announced" | sed -nE 's/.*"url":"([^"]+)".*/\1/p')
ca_win=$(printf '%s' "$announced" | sed -nE 's/.*"ca_file":"([^"]+)".*/\1/p' | sed 's/\\\\/\\/g')
[ -n "$url" ] && [ -n "$ca_win" ] || { echo "the local service did not start: $announced" >&2; exit 1; }
ca=$(winepath -u "$ca_win" 2>/dev/null)
cat "$host_bundle" "$ca" >"$work/bundle.pem"

export AGENT_QUORVEL_HOME="Z:$work/home"
unset SSL_CERT_FILE SSL_CERT_DIR http_proxy HTTP_PROXY https_proxy HTTPS_PROXY
exe=$out/bin/agent-quorvel.exe
status=0

rc=0
wine "$exe" discover --server "$url" >"$work/absent.out" 2>"$work/absent.err" </dev/null || rc=$?
if [ "$rc" -ne 1 ] || [ "$(cat "$work/absent.err")" != "$refused" ] || [ -s "$work/absent.out" ]; then
  echo "FAILED: without the CA in the store, discover gave $rc: $(cat "$work/absent.err")" >&2
  status=1
fi

rc=0
"${ns[@]}" sh -c 'mount --bind "$1" "$2" && exec wine "$3" discover --server "$4"' sh \
  "$work/bundle.pem" "$host_bundle" "$exe" "$url" >"$work/trusted.out" 2>"$work/trusted.err" </dev/null || rc=$?
if [ "$rc" -ne 0 ] || ! grep -q '^{' "$work/trusted.out"; then
  echo "FAILED: with the CA in the store, discover gave $rc: $(cat "$work/trusted.err")" >&2
  status=1
fi

[ "$status" -eq 0 ] && echo "passed: the system store check (HTTPS trusts exactly the CAs in the store)"
exit "$status"
