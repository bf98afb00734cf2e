#!/usr/bin/env bash
# The protected road on this machine: the local service emulator, a real
# Dovecot with a small mailbox, a credential host enrolled the way its
# operator does it, and `credential-broker` serving a local caller. The
# caller starts a protected mail search; the owner approves it and fills the
# credential form (the emulator plays the owner's client); the caller polls
# until the metadata-only result arrives. A second search uses the saved
# credential and needs no form. Nothing prints the password.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --built ]; then
  scripts/install-deps.sh
  scripts/build.sh >/dev/null
fi
command -v dovecot >/dev/null || { echo "dovecot missing: scripts/install-deps.sh" >&2; exit 1; }

bin=build/bin/agent-quorvel
work=$(mktemp -d)
cleanup() {
  [ -n "${broker_pid:-}" ] && kill -TERM "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  exec 4>&- 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. testing/local_service/start_local_service.sh
. testing/local_service/credential_host.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
echo "local service at $url"

# The mailbox: 40 messages "Report N" from sender@example.test during 2025.
password="demo-mail-pw-$RANDOM$RANDOM"
mkfifo "$work/imap-ctl"
build/bin/aq-imap-bench serve 40 "$password" <"$work/imap-ctl" >"$work/imap.out" &
exec 4>"$work/imap-ctl"
for _ in $(seq 600); do [ -s "$work/imap.out" ] && break; sleep 0.1; done
read -r imap_port imap_ca <"$work/imap.out"
echo "Dovecot at 127.0.0.1:$imap_port (user bench@example.test)"
# The broker's IMAP adapter trusts Dovecot's test certificate.
export SSL_CERT_FILE=$imap_ca

enrol_credential_host host \
  "\"mail\": {\"address\": \"127.0.0.1:$imap_port\", \"server_name\": \"localhost\", \"mailbox\": \"INBOX\"}, \"protected_files\": {}"
echo "credential host enrolled and registered"
start_credential_broker host
printf '\n$ agent-quorvel credential-broker --profile host --listen 127.0.0.1:%s --token-file %s &\n' \
  "$broker_port" "$work/broker.token"
say() { printf '\n%s\n' "$*"; }
say "GET /v1/capabilities"
broker_call GET /v1/capabilities

search() {  # id task
  printf '{"id":"%s","task_id":"%s","thread_id":"demo","runtime_id":"demo-runtime","action":"mail.search",%s}' \
    "$1" "$2" '"query":{"from":"sender@example.test","since":"2025-01-01","before":"2025-03-01","limit":5}'
}
field() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\\1/p"; }
approve() {
  curl -sf -X POST "$url/_emulator/authorization-requests/$1/decision" -H 'Content-Type: application/json' \
    -d '{"state":"approved"}' >/dev/null
}
poll() {  # id until-pattern
  local answer
  for _ in $(seq 300); do
    answer=$(broker_call POST /v1/operations/status "{\"id\":\"$1\"}")
    if printf '%s' "$answer" | grep -qE "$2"; then printf '%s\n' "$answer"; return 0; fi
    sleep 0.2
  done
  echo "gave up waiting: $answer" >&2
  return 1
}

op1=00000000000000000000000000000001
say "POST /v1/operations/start (mail.search)"
broker_call POST /v1/operations/start "$(search $op1 00000000000000000000000000000101)"
say "(the owner approves the operation on the service)"
approve "$op1"
say "POST /v1/operations/status (until the credential form is published)"
form=$(poll "$op1" '"credential_request_id":"[0-9a-f]+"' | tee /dev/stderr | field credential_request_id)
say "(the owner fills the form for bench@example.test and keeps the credential)"
curl -sf -X POST "$url/_emulator/credential-inputs/$form/submit" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench@example.test\",\"password\":\"$password\",\"save_connection\":true}" >/dev/null
say "POST /v1/operations/status (until the metadata-only result)"
poll "$op1" '"state":"(succeeded|failed)"'

op2=00000000000000000000000000000002
say "a second search: the saved credential serves, no form"
broker_call POST /v1/operations/start "$(search $op2 00000000000000000000000000000102)"
approve "$op2"
poll "$op2" '"state":"(succeeded|failed)"'
