// The control file ("control.json"): the operator's wish (paused or not),
// written by the command verbs and read by a running supervisor, plus the
// probe that tells whether a supervisor is running.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

extern const ErrorIdentity kErrInvalidControl;  // "invalid supervisor control"

// Shortest revision a valid control record carries.
inline constexpr std::size_t kMinRevisionBytes = 16;

struct SupervisorControl {
  int64_t Schema = 0;
  // Fresh on every write: a revision the loop has not absorbed yet is how it
  // learns that an operator acted.
  std::string Revision;
  bool Paused = false;
  TimePoint UpdatedAt = kZeroTime;
  // The run whose unconfirmed cleanup the operator has inspected, if any.
  std::string CleanupRunID;

  // Schema 1, a revision of at least 16 bytes and a set time.
  bool valid() const;

  static const json::FieldTable<SupervisorControl>& jsonFields();
};

// The control record of the supervisor directory. A read failure is returned
// unchanged (a missing file stays recognisable, platform::isNotFound); a
// record that reads but is not valid gives kErrInvalidControl.
Result<SupervisorControl> readSupervisorControl(const std::string& dir);

// Writes a new control record (fresh revision, time from the clock) under
// ".control.lock", waiting for the lock.
Status setSupervisorControl(const std::string& dir, bool paused, std::string_view cleanupRunID,
                            Clock& clock = systemClock());

// True when ".supervisor.lock" cannot be taken at once (a supervisor holds
// it, or the lock file cannot be opened); otherwise the lock is released at
// once and the answer is false.
bool supervisorRunning(const std::string& dir);

}  // namespace aq::supervisor
