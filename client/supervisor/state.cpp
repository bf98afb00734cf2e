#include "client/supervisor/state.h"

#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/supervisor/files.h"
#include "client/supervisor/verdict.h"

namespace aq::supervisor {

const ErrorIdentity kErrCleanupMarkerNeedsInspection{"worker cleanup marker needs inspection"};

const json::FieldTable<SupervisorState>& SupervisorState::jsonFields() {
  using json::Omit;
  static const json::FieldTable<SupervisorState> table{
      json::field("schema", &SupervisorState::Schema),
      json::field("profile", &SupervisorState::Profile),
      json::field("config_id", &SupervisorState::ConfigID),
      json::field("control_revision", &SupervisorState::ControlRevision),
      json::field("phase", &SupervisorState::Phase),
      json::field("code", &SupervisorState::Code, Omit::Empty),
      json::field("supervisor_pid", &SupervisorState::SupervisorPID),
      json::field("child_pid", &SupervisorState::ChildPID, Omit::Empty),
      json::field("child_process_group", &SupervisorState::ChildProcessGroup, Omit::Empty),
      json::field("child_start_time", &SupervisorState::ChildStartTime, Omit::Empty),
      json::field("run_id", &SupervisorState::RunID, Omit::Empty),
      json::field("attempts", &SupervisorState::Attempts),
      json::field("next_retry_at", &SupervisorState::NextRetryAt),
      json::field("updated_at", &SupervisorState::UpdatedAt),
      json::field("received_at", &SupervisorState::ReceivedAt),
      json::field("deadline_at", &SupervisorState::DeadlineAt),
      json::field("attention_required", &SupervisorState::AttentionRequired),
      json::field("cleanup_unconfirmed", &SupervisorState::CleanupUnconfirmed, Omit::Empty),
      json::field("cleanup_failure_code", &SupervisorState::CleanupFailureCode, Omit::Empty),
  };
  return table;
}

Result<bool> supervisorCleanupReported(const std::string& dir, std::string_view runID) {
  bridges::BridgeHealthSnapshot marker;
  Status read = readSupervisorJSON(platform::joinPath(dir, kCleanupMarkerFile), marker);
  if (!read.ok() && platform::isNotFound(read.error())) return false;
  if (read.ok() && marker.Schema == kSchemaVersion && !marker.RunID.empty() && marker.RunID == runID &&
      marker.Phase == kPhaseBlocked && marker.Code == kCodeProcessCleanupRequired) {
    return true;
  }
  return Error::fixed(kErrCleanupMarkerNeedsInspection);
}

}  // namespace aq::supervisor
