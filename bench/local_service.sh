# Sourced by the benchmarks (from the repository root): starts the local
# service for the run and enrols the default profile of a temporary home
# from its invitation. Sets bin, work, url and invite, exports
# AGENT_QUORVEL_HOME, and removes it all when the script ends. Also gives
# now_ns and median (of microsecond samples, one per line).
bin=build/bin/agent-quorvel
[ -x "$bin" ] && [ -x build/bin/agent-quorvel-local-service ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. testing/local_service/start_local_service.sh
start_local_service
export AGENT_QUORVEL_HOME="$work/home"
enrolled=$(AGENT_QUORVEL_INVITE="$invite" "$bin" setup --server "$url")

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%d\n", m}'; }
