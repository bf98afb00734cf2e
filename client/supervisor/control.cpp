/*
 * Keeps the operator's wish in a small JSON record and probes whether a supervisor is running.
 * setSupervisorControl replaces the whole record under the control lock, and readSupervisorControl
 * returns only a record that passes valid(). The probe uses a different lock, so a wish can be
 * written while a supervisor runs.
 */
#include "client/supervisor/control.h"

#include "client/core/storage.h"
#include "client/platform/paths.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

const ErrorIdentity kErrInvalidControl{"invalid supervisor control"};

const json::FieldTable<SupervisorControl>& SupervisorControl::jsonFields() {
  static const json::FieldTable<SupervisorControl> table{
      json::field("schema", &SupervisorControl::Schema),
      json::field("revision", &SupervisorControl::Revision),
      json::field("paused", &SupervisorControl::Paused),
      json::field("updated_at", &SupervisorControl::UpdatedAt),
      json::field("cleanup_run_id", &SupervisorControl::CleanupRunID, json::Omit::Empty),
  };
  return table;
}

// A new record has schema 0, an empty revision and the zero time, so one that was never filled in
// fails each of the three tests.
bool SupervisorControl::valid() const {
  return Schema == kSchemaVersion && Revision.size() >= kMinRevisionBytes && !isZeroTime(UpdatedAt);
}

Result<SupervisorControl> readSupervisorControl(const std::string& dir) {
  SupervisorControl control;
  AQ_TRY(readSupervisorJSON(platform::joinPath(dir, kControlFile), control));
  if (!control.valid()) return Error::fixed(kErrInvalidControl);
  return control;
}

Status setSupervisorControl(const std::string& dir, bool paused, std::string_view cleanupRunID, Clock& clock) {
  // Held until the function returns, so it covers the save. The record is built anew: an earlier
  // CleanupRunID is gone unless it is passed again.
  AQ_ASSIGN(NamedLock lock, lockNamed(dir, kControlLock, false));
  SupervisorControl control;
  control.Schema = kSchemaVersion;
  control.Revision = secretID();
  control.Paused = paused;
  control.UpdatedAt = clock.now();
  control.CleanupRunID = std::string(cleanupRunID);
  return saveJSON(platform::joinPath(dir, kControlFile), control);
}

bool supervisorRunning(const std::string& dir) {
  auto lock = lockNamed(dir, kSupervisorLock, true);
  return !lock.ok();  // a held lock is released as it goes out of scope
}

}  // namespace aq::supervisor
