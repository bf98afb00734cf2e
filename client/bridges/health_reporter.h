// The bridge's side of the health contract with its supervisor: one guarded
// record of how the bridge is doing, a phase and code derived from it, the
// health file rewritten every 2 seconds, and the final record when the bridge
// ends. Also the bridge's failure vocabulary: every error maps to one code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/mutex.h"
#include "client/bridges/health_snapshot.h"

namespace aq {
class ReplySession;
}

namespace aq::bridges {

inline constexpr std::string_view kEnvSupervisorHealthFile = "AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE";
inline constexpr std::string_view kEnvSupervisorRunID = "AGENT_QUORVEL_SUPERVISOR_RUN_ID";

inline constexpr std::chrono::seconds kHealthWriteInterval{2};
inline constexpr std::chrono::seconds kReceiveStaleAfter{30};
inline constexpr std::chrono::seconds kLeaseGuardInterval{2};

extern const ErrorIdentity kErrHealthConfiguration;  // "invalid supervisor health configuration"
extern const ErrorIdentity kErrHealthParent;         // "supervisor health parent must be an existing private directory"
extern const ErrorIdentity kErrHealthTarget;         // "supervisor health target must be a regular file"
extern const ErrorIdentity kErrHealthTargetUnavailable;  // "supervisor health target unavailable"

// The health code of an error; empty for success.
std::string bridgeFailureCode(const Status& status);
std::string bridgeFailureCode(const Error& err);
bool blockingCode(std::string_view code);

class BridgeHealth {
 public:
  // Null (and no error) without the supervisor's two variables; otherwise a
  // reporter that has already written its "starting" record.
  static Result<std::unique_ptr<BridgeHealth>> create(Clock& clock = systemClock());

  // Ready means phase "ready" or "busy"; ignoreBusiness leaves the result of
  // the last poll pass out, so that it does not hold up intake.
  Status checkReady(bool ignoreBusiness);
  Status ready() { return checkReady(false); }
  Status intakeReady() { return checkReady(true); }

  void received(const Status& result);
  void receiveStarted(TimePoint deadline);
  void modelStart(TimePoint deadline);
  void modelEnd(const Status& result);
  void confirmed();
  void businessResult(const Status& result);
  void archiveResult(const Status& result);
  // Records err as the governing failure unless a blocking one is already held.
  void recordFailure(const Error& err);
  // Attaches the claimed auto-reply lease (null detaches it). Shared, so that
  // a guard tick in progress keeps the lease alive while the bridge closes it.
  void setLease(std::shared_ptr<ReplySession> lease);

  Status write();
  // Writes now and every 2 s until cancel, with guardLease beside it on a
  // thread of its own that is joined before run returns; a failed write is
  // recorded as the failure and cancels the bridge.
  void run(const std::shared_ptr<CancelToken>& cancel);
  // Every 2 s while a lease is attached: one queued lease error, then the
  // lease's readiness set from checkReady(false). A blocking code from either
  // becomes the failure and cancels the bridge. Ends when cancel is cancelled
  // or the writer loop stops it.
  void guardLease(const std::shared_ptr<CancelToken>& cancel);
  // The final record with the bridge's result; a write error is ignored.
  void finish(const Status& result);

  const std::string& path() const { return path_; }
  BridgeHealthSnapshot snapshot();

 private:
  BridgeHealth(Clock& clock, std::string path, std::string runID);
  BridgeHealthSnapshot stateLocked(bool ignoreBusiness) AQ_REQUIRES(mu_);
  Status writeLocked() AQ_REQUIRES(mu_);

  Clock& clock_;
  Mutex mu_;
  const std::string path_;
  BridgeHealthSnapshot snapshot_ AQ_GUARDED_BY(mu_);
  bool modelReady_ AQ_GUARDED_BY(mu_) = false;
  bool modelActive_ AQ_GUARDED_BY(mu_) = false;
  std::optional<Error> receiveErr_ AQ_GUARDED_BY(mu_);
  std::optional<Error> archiveErr_ AQ_GUARDED_BY(mu_);
  std::optional<Error> businessErr_ AQ_GUARDED_BY(mu_);
  TimePoint receiveDeadline_ AQ_GUARDED_BY(mu_) = kZeroTime;
  std::optional<Error> failure_ AQ_GUARDED_BY(mu_);
  std::shared_ptr<ReplySession> lease_ AQ_GUARDED_BY(mu_);
  // The guard waits here while no lease is attached, so that it ticks only
  // when it has something to guard.
  CondVar leaseChanged_;
  bool guardStop_ AQ_GUARDED_BY(mu_) = false;
};

// For a supervised bridge that fails before it starts: the "starting" record
// and at once the final one for err under code. Nothing when unsupervised or
// when no reporter can be made.
void reportManagedBridgeExit(const Error& err, std::string_view code, Clock& clock = systemClock());

}  // namespace aq::bridges
