// Records that supervisor tests start from.
#pragma once

#include <string>

#include "client/supervisor/config.h"

namespace aq::testing {

// A configuration with only the keys that have no default: schema 1, profile
// "default", agent home "/h/home", executable "/usr/bin/agent", the one
// argument "codex-bridge" and working directory "/w". Not yet validated.
supervisor::SupervisorConfig minimalSupervisorConfig();

// Writes dir/codex-bridge-fake, an executable script that stands in for the
// bridge under a supervisor: it appends its process id to dir/pids and, about
// every 50 ms, writes the health file it was given (schema 1, its run
// identifier, received and updated now) in the phase that dir/mode asks for:
// "ready" (also when the file is missing), "blocked:CODE", "starting", or
// "exit" to end with status 0. Its times follow the supervisor's test clock
// (AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK) when that is set. Returns the path.
std::string writeFakeBridge(const std::string& dir);

}  // namespace aq::testing
