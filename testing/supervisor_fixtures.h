// Records that supervisor tests start from.
#pragma once

#include "client/supervisor/config.h"

namespace aq::testing {

// A configuration with only the keys that have no default: schema 1, profile
// "default", agent home "/h/home", executable "/usr/bin/agent", the one
// argument "codex-bridge" and working directory "/w". Not yet validated.
supervisor::SupervisorConfig minimalSupervisorConfig();

}  // namespace aq::testing
