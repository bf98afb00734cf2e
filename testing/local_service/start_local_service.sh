# Sourced (from the repository root) by the benchmarks and the demo.
#
# start_local_service [flags...]
#   Starts build/bin/agent-quorvel-local-service with the flags in the
#   background and waits for its announcement. The service runs until its
#   standard input closes: that is file descriptor 3 of the calling shell, so
#   closing it (exec 3>&-) ends the service. Its control FIFO and announcement
#   live in $work, which the caller made. Sets service_pid, url, invite and
#   ca_file (empty unless the service speaks HTTPS).
start_local_service() {
  mkfifo "$work/ctl"
  build/bin/agent-quorvel-local-service "$@" <"$work/ctl" >"$work/service.json" &
  service_pid=$!
  exec 3>"$work/ctl"
  for _ in $(seq 100); do [ -s "$work/service.json" ] && break; sleep 0.05; done
  local announced
  read -r announced <"$work/service.json"
  url=$(printf '%s' "$announced" | sed -nE 's/.*"url":"([^"]+)".*/\1/p')
  invite=$(printf '%s' "$announced" | sed -nE 's/.*"invite":"([^"]+)".*/\1/p')
  ca_file=$(printf '%s' "$announced" | sed -nE 's/.*"ca_file":"([^"]+)".*/\1/p')
}
