#include "testing/supervisor_fixtures.h"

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

}  // namespace aq::testing
