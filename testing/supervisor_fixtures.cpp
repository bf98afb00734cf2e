#include "testing/supervisor_fixtures.h"

namespace aq::testing {

supervisor::SupervisorConfig minimalSupervisorConfig() {
  supervisor::SupervisorConfig c;
  c.Schema = 1;
  c.Profile = "default";
  c.AgentHome = "/h/home";
  c.Executable = "/usr/bin/agent";
  c.Args = {"codex-bridge"};
  c.WorkingDirectory = "/w";
  return c;
}

}  // namespace aq::testing
