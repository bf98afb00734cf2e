// The supervisor's persisted state ("state.json"), its phases, and the
// cleanup marker that an outside party may leave beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/bridges/health_snapshot.h"

namespace aq::supervisor {

// Phases of the state: the child's own, mirrored, and the supervisor's.
using bridges::kPhaseBlocked;
using bridges::kPhaseBusy;
using bridges::kPhaseReady;
using bridges::kPhaseRecovering;
using bridges::kPhaseStarting;
using bridges::kPhaseStopped;
inline constexpr std::string_view kPhaseCooldown = "cooldown";
inline constexpr std::string_view kPhasePaused = "paused";

struct SupervisorState {
  int64_t Schema = 0;
  std::string Profile;
  std::string ConfigID;         // fingerprint of the configuration in use
  std::string ControlRevision;  // the last control revision absorbed
  std::string Phase;
  std::string Code;
  int64_t SupervisorPID = 0;
  int64_t ChildPID = 0;
  // The process group the child leads and the child's start time
  // (platform::processStartTime), so that a later supervisor can end what
  // a killed one left behind and never hit a process that merely got the
  // same identifier. 0: none recorded.
  int64_t ChildProcessGroup = 0;
  int64_t ChildStartTime = 0;
  std::string RunID;  // the current or last child run
  int64_t Attempts = 0;
  TimePoint NextRetryAt = kZeroTime;
  TimePoint UpdatedAt = kZeroTime;
  TimePoint ReceivedAt = kZeroTime;  // mirrored from the child's health
  TimePoint DeadlineAt = kZeroTime;  // mirrored from the child's health
  bool AttentionRequired = false;
  bool CleanupUnconfirmed = false;  // an old child may still be alive
  std::string CleanupFailureCode;   // what was being handled when that happened

  static const json::FieldTable<SupervisorState>& jsonFields();
};

extern const ErrorIdentity kErrCleanupMarkerNeedsInspection;  // "worker cleanup marker needs inspection"

// Whether "process-cleanup-required.json" in dir reports a cleanup for runID.
// No file: false. Exactly this run's blocked record with the code
// "process_cleanup_required": true. Anything else (unreadable, invalid,
// another run, phase or code) counts as reported too and comes back as
// kErrCleanupMarkerNeedsInspection, so an error always means "reported".
Result<bool> supervisorCleanupReported(const std::string& dir, std::string_view runID);

}  // namespace aq::supervisor
