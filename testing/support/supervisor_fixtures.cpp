/*
 * Supplies a small supervisor configuration and a shell script that plays the bridge. The script
 * rereads its mode file on each pass of its loop, so a test changes its behaviour while it runs by
 * rewriting that file.
 */
#include "testing/support/supervisor_fixtures.h"

#include <sys/stat.h>

#include "testing/support/scratch.h"

namespace aq::testing {

supervisor::SupervisorConfig minimalSupervisorConfig() {
  supervisor::SupervisorConfig c;
  c.Schema = 1;
  c.Profile = "default";
#ifdef _WIN32
  // Absolute in the host's own syntax, as validation demands.
  c.AgentHome = "C:\\h\\home";
  c.Executable = "C:\\bin\\agent.exe";
  c.WorkingDirectory = "C:\\w";
#else
  c.AgentHome = "/h/home";
  c.Executable = "/usr/bin/agent";
  c.WorkingDirectory = "/w";
#endif
  c.Args = {"codex-bridge"};
  return c;
}

namespace {

// FAKE_DIR is filled in when the script is written.
constexpr const char* kFakeBridge = R"(#!/bin/sh
clock="$AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"
epoch=${clock%%:*}
scale=${clock##*:}
[ -n "$clock" ] || { epoch=0; scale=1; }
h="$AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE"
echo $$ >> "FAKE_DIR/pids"
while :; do
  mode=$(cat "FAKE_DIR/mode" 2>/dev/null)
  phase=ready
  code=""
  case "$mode" in
    blocked:*) phase=blocked; code=${mode#blocked:} ;;
    starting) phase=starting ;;
    silent) sleep 0.05; continue ;;
    exit) exit 0 ;;
  esac
  real=$(date +%s.%N)
  v=$(awk -v e="$epoch" -v s="$scale" -v r="$real" 'BEGIN { printf "%.6f", e + (r - e) * s }')
  ts=$(date -u -d "@$v" +%Y-%m-%dT%H:%M:%S.%6NZ)
  printf '{"schema":1,"run_id":"%s","phase":"%s","code":"%s","updated_at":"%s","received_at":"%s","deadline_at":"0001-01-01T00:00:00Z"}\n' \
    "$AGENT_QUORVEL_SUPERVISOR_RUN_ID" "$phase" "$code" "$ts" "$ts" > "$h.tmp" && mv "$h.tmp" "$h"
  sleep 0.05
done
)";

}  // namespace

// With the clock set to 1000:10, a real time of 1003 is reported as 1000 + 3 * 10 = 1030. The
// health file is written under a temporary name and then renamed, so a reader does not see half of
// it.
std::string writeFakeBridge(const std::string& dir) {
  std::string script = kFakeBridge;
  // The 8 is the length of FAKE_DIR. Each search starts from the beginning, so dir must not
  // contain that word or the loop would not end.
  for (std::size_t at; (at = script.find("FAKE_DIR")) != std::string::npos;) script.replace(at, 8, dir);
  const std::string path = dir + "/codex-bridge-fake";
  writeFileOrDie(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace aq::testing
