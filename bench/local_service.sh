# Sourced by the benchmarks (from the repository root): starts the local
# service for the run and enrols the default profile of a temporary home
# from its invitation, and writes $work/curlrc, the profile's credentials for
# curl. Sets bin, work, url and invite, exports
# AGENT_QUORVEL_HOME, and removes it all when the script ends. Also gives
# what bench/measure.sh gives.
bin=build/bin/agent-quorvel
[ -x "$bin" ] && [ -x build/bin/agent-quorvel-local-service ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. testing/local_service/start_local_service.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
enrolled=$(AGENT_QUORVEL_INVITE="$invite" "$bin" setup --server "$url")
. bench/measure.sh

# curl gets the credentials the profile holds, in $work/curlrc; they stay in
# this temporary home.
profile_field() {
  sed -nE "s/.*\"$1\": \"([^\"]*)\".*/\1/p" "$AGENT_QUORVEL_HOME/profiles/default/profile.json" | head -n1
}
{
  printf 'header = "Authorization: Bearer %s"\n' "$(profile_field agent_token)"
  printf 'header = "X-Device-ID: %s"\n' "$(profile_field device_id)"
  printf 'header = "X-Instance-ID: %s"\n' "$(profile_field instance_id)"
  printf 'header = "Accept: application/json"\n'
} >"$work/curlrc"
chmod 600 "$work/curlrc"
