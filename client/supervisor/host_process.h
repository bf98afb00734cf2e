// The supervised host process: started contained, with the supervisor's
// environment, so that it cannot outlive or escape its supervisor and can be
// stopped once with a confirmation that nothing of it is left.
//
// Containment on Linux: the child leads a process group of its own and is
// killed by the system when the supervisor ends (PR_SET_PDEATHSIG); the
// supervisor adopts orphaned descendants (PR_SET_CHILD_SUBREAPER), so a
// grandchild that leaves the group and session still comes back to it and can
// be found. Stopping kills the group, then every remaining process of the tree
// found through /proc, until none is left or the bound has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/mutex.h"
#include "client/platform/process.h"
#include "client/supervisor/config.h"

namespace aq::supervisor {

// Variables a supervised child receives (besides the agent home).
inline constexpr std::string_view kHealthFileEnvVar = "AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE";
inline constexpr std::string_view kRunIDEnvVar = "AGENT_QUORVEL_SUPERVISOR_RUN_ID";

// Start failures; nothing is left running after any of them.
extern const ErrorIdentity kErrInvalidHostExecutable;    // "invalid supervisor host executable"
extern const ErrorIdentity kErrInvalidHostArguments;     // "invalid supervisor host arguments"
extern const ErrorIdentity kErrInvalidWorkingDirectory;  // "invalid supervisor working directory"
extern const ErrorIdentity kErrInvalidHostEnvironment;   // "invalid supervisor host environment"
extern const ErrorIdentity kErrContainmentFailed;        // "supervisor job containment failed"
extern const ErrorIdentity kErrStartFailed;              // "supervisor could not start contained host process"
// How a child ended, from wait(): this, "supervisor child exited with code N"
// (N is 128 + the signal for a child ended by a signal), or
// kErrSupervisedCleanupUnconfirmed (client/core/fixed_errors.h).
extern const ErrorIdentity kErrWaitFailed;  // "supervisor process wait failed"

// The parent's entries, less every one whose name in upper case is one of the
// three the child is given, plus those three: the configuration's agent home,
// the path of "health.json" in its supervisor directory, and runID.
std::vector<std::string> supervisorEnvironment(const std::vector<std::string>& parent, std::string_view runID,
                                               const SupervisorConfig& config);

struct ContainmentOptions {
  // Times the stop's bound.
  Clock* clock = &systemClock();
  // How long a stop waits for the tree to be confirmed gone.
  std::chrono::milliseconds stopBound{10000};
  // How often it looks again meanwhile.
  std::chrono::milliseconds pollInterval{10};
  // Kills what is left of the child's tree and says how many processes still
  // ran: platform::killProcessTree unless replaced (tests that need a tree
  // that will not go).
  std::function<Result<std::size_t>(const platform::Process&)> killTree;
};

class SupervisorProcess {
 public:
  SupervisorProcess(const SupervisorProcess&) = delete;
  SupervisorProcess& operator=(const SupervisorProcess&) = delete;
  // Stops the child when that has not happened yet and waits for the
  // threads that watch it.
  ~SupervisorProcess();

  int pid() const { return pid_; }

  // Blocks until the child has ended and its tree has been stopped; then how
  // it ended: success for exit status 0, else the error (see kErrWaitFailed).
  Status wait();

  // Ends the child's whole tree. Runs once: a caller that comes while it runs
  // waits for it, and every caller gets the same result, success only when
  // the tree was confirmed gone, else kErrSupervisedCleanupUnconfirmed.
  Status stop();

 private:
  friend Result<std::unique_ptr<SupervisorProcess>> startSupervisorProcess(
      const std::shared_ptr<CancelToken>&, const std::string&, const std::vector<std::string>&,
      const std::string&, const std::vector<std::string>&, ContainmentOptions);

  // What the waiter, the watcher, the cancel hook and wait() share.
  struct Signals {
    Mutex mu;
    CondVar cv;
    bool done AQ_GUARDED_BY(mu) = false;       // the waiter has finished
    bool cancelled AQ_GUARDED_BY(mu) = false;  // the context ended
    bool quit AQ_GUARDED_BY(mu) = false;       // the record is going
    Status waitResult AQ_GUARDED_BY(mu);
  };

  SupervisorProcess(std::unique_ptr<platform::Process> process, ContainmentOptions options);
  void stopBody();
  void waiter();
  void watcher();

  const int pid_;
  ContainmentOptions options_;
  std::unique_ptr<platform::Process> process_;  // released by the waiter once stopped
  std::once_flag stopOnce_;
  Status stopResult_;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::shared_ptr<CancelToken> ctx_;
  uint64_t cancelHook_ = 0;
  std::thread waiter_;
  std::thread watcher_;
};

// Starts executable with args in workingDirectory and exactly `environment`,
// contained as described at the top, with the null device for its standard
// streams. When ctx ends the child is stopped. A cancelled ctx gives
// kErrCancelled; text holding a NUL byte gives the matching "invalid ..."
// error; failing to set up containment or to start gives kErrContainmentFailed
// or kErrStartFailed.
Result<std::unique_ptr<SupervisorProcess>> startSupervisorProcess(const std::shared_ptr<CancelToken>& ctx,
                                                                  const std::string& executable,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& workingDirectory,
                                                                  const std::vector<std::string>& environment,
                                                                  ContainmentOptions options = {});

}  // namespace aq::supervisor
