// The body of `supervisor run`: one loop per profile that keeps one child
// running, judges it by its health file, stops it when the operator pauses
// or the configuration changes, restarts it under the restart policy, and
// records every pass in "state.json".
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/random.h"
#include "client/supervisor/config.h"
#include "client/supervisor/host_process.h"

namespace aq::supervisor {

extern const ErrorIdentity kErrAnotherSupervisor;     // "another supervisor owns this profile"
extern const ErrorIdentity kErrControlUnavailable;    // "supervisor control is unavailable; initialize it first"
extern const ErrorIdentity kErrStateInvalidAtStart;   // "supervisor state is invalid; inspect it before recovery"
extern const ErrorIdentity kErrStateIdentityInvalid;  // "supervisor state identity is invalid"

struct SuperviseOptions {
  // Wall-clock time and the waits between passes.
  Clock* clock = &systemClock();
  std::chrono::milliseconds passInterval{1000};
  // How long a stop waits for the child's exit report.
  std::chrono::milliseconds exitReportWait{15000};
  // The platform the restore rule and the macOS check judge by; the running
  // one when empty.
  std::string platform;
  // The environment the child's is built from; this process's when unset.
  std::optional<std::vector<std::string>> environment;
  ContainmentOptions containment;
  RandomSource* random = nullptr;
};

// Runs until ctx is cancelled (then success after an orderly end) or until a
// failure that the loop cannot record and go on from.
Status supervise(const std::shared_ptr<CancelToken>& ctx, const std::string& configPath, std::ostream& out,
                 const SupervisorConfig& config, const SuperviseOptions& options = {});

}  // namespace aq::supervisor
