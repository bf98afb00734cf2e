# Sourced (from the repository root, after start_local_service) by the
# credential demo and the credential broker benchmark.
#
# enrol_credential_host PROFILE HOST_JSON_EXTRA
#   Enrols PROFILE with the service at $url as its operator would: setup from
#   $invite, a vault under $work/vaults, credential-host.json (with the JSON
#   members HOST_JSON_EXTRA adds, e.g. "mail" or "protected_files"),
#   credential-host-init, and the description registered with the service for
#   the owner $owner. Needs $bin, $work, $url, $invite and AGENT_QUORVEL_HOME.
# start_credential_broker PROFILE
#   Writes a token file and starts credential-broker on a free loopback port
#   in the background; sets token, broker_port and broker_pid.
# broker_call METHOD PATH [BODY]
#   One call to the broker with the token; prints the answer.
owner=0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a
enrol_credential_host() {
  local profile=$1 extra=$2
  printf '%s' "$invite" >"$work/invite.txt"
  "$bin" setup --server "$url" --profile "$profile" --invite-file "$work/invite.txt" >/dev/null
  mkdir -p "$work/vaults"; chmod 700 "$work/vaults"
  "$bin" secure-vault-init --vault-dir "$work/vaults/$profile" >/dev/null
  local dir=$AGENT_QUORVEL_HOME/profiles/$profile
  cat >"$dir/credential-host.json" <<JSON
{"host_id": "0123456789abcdef0123456789abcdef", "key_version": 1, "owner_id": "$owner",
 "conversation_id": "22222222222222222222222222222222", "connection_id": "33333333333333333333333333333333",
 "vault_directory": "$work/vaults/$profile", "alias": "work mail", $extra, "isolation_verified": true}
JSON
  chmod 600 "$dir/credential-host.json"
  "$bin" credential-host-init --profile "$profile"
  "$bin" credential-host-describe --profile "$profile" |
    sed -E "s/\"owner_id\":\"[^\"]*\"/\"owner_id\":\"$owner\"/; t; s/^\{/{\"owner_id\":\"$owner\",/" |
    curl -sf -X POST "$url/_emulator/credential-hosts" -H 'Content-Type: application/json' -d @- >/dev/null
}
start_credential_broker() {
  local profile=$1
  token=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
  printf '%s\n' "$token" >"$work/broker.token"; chmod 600 "$work/broker.token"
  broker_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  http_proxy= "$bin" credential-broker --profile "$profile" --listen "127.0.0.1:$broker_port" \
    --token-file "$work/broker.token" &
  broker_pid=$!
  for _ in $(seq 200); do broker_call GET /v1/capabilities >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "the credential broker did not start" >&2
  return 1
}
broker_call() {
  local body=()
  [ $# -ge 3 ] && body=(-H 'Content-Type: application/json' -d "$3")
  curl -sf --noproxy '*' -X "$1" "http://127.0.0.1:$broker_port$2" -H "Authorization: Bearer $token" "${body[@]}"
}
