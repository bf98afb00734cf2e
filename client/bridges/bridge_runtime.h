// What an open Codex bridge runs against besides the service: the clock its
// waits and deadlines follow (fixed when it opens) and, for a supervised
// bridge, the health reporter, which the run attaches once it has started it.
// The bridge (codex_bridge.h) owns one; the Codex runs, the readiness probe
// and the message loop read it.
#pragma once

#include "client/base/clock.h"

namespace aq::bridges {

class BridgeHealth;

struct BridgeRuntime {
  explicit BridgeRuntime(Clock& clock) : clock(clock) {}

  Clock& clock;
  // Null without a supervisor.
  BridgeHealth* health = nullptr;
};

}  // namespace aq::bridges
