/*
 * Condenses what happens in the bridge into one phase and code and keeps them in a JSON file for a
 * supervisor. The bridge reports receives, model turns, business and archive results; each report
 * only updates fields under mu_, and stateLocked ranks them whenever a record is written or
 * readiness is asked for. run() writes periodically while a second thread passes readiness on to
 * the reply session and stops the bridge on a blocking failure. finish() writes the closing record
 * and belongs after run() has returned, since a later periodic write would replace it.
 */
#include "client/bridges/health_reporter.h"

#include <thread>

#include "client/base/failure_codes.h"
#include "client/base/http.h"
#include "client/base/patterns.h"
#include "client/bridges/reply_session.h"
#include "client/core/api_client.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::bridges {

const ErrorIdentity kErrHealthConfiguration{"invalid supervisor health configuration"};
const ErrorIdentity kErrHealthParent{"supervisor health parent must be an existing private directory"};
const ErrorIdentity kErrHealthTarget{"supervisor health target must be a regular file"};
const ErrorIdentity kErrHealthTargetUnavailable{"supervisor health target unavailable"};

// These codes give the blocked phase instead of recovering, and the lease guard cancels the bridge
// when it meets one.
bool blockingCode(std::string_view code) {
  return code == kCodeOperatorPaused || code == kCodeInstanceConflict || code == kCodeConfigurationInvalid ||
         code == kCodeAuthorizationRequired || code == kCodeDeliveryReconciliationRequired;
}

std::string bridgeFailureCode(const Status& status) {
  return status.ok() ? std::string() : bridgeFailureCode(status.error());
}

std::string bridgeFailureCode(const Error& err) {
  // A code attached to the error wins over whatever its kind or status would suggest.
  if (std::optional<std::string> code = failureCode(err)) return *code;
  if (const Error* api = err.find(Error::Kind::Api)) {
    const int s = api->apiStatus();
    // Tested before the 409 branch: a 409 with automation_paused means operator paused, one with
    // idempotency_conflict means delivery reconciliation, and any other 409 an instance conflict.
    if (s == 423 || api->apiCode() == "automation_paused") return std::string(kCodeOperatorPaused);
    if (s == 401 || s == 403) return std::string(kCodeAuthorizationRequired);
    if (s == 409) {
      return std::string(api->apiCode() == "idempotency_conflict" ? kCodeDeliveryReconciliationRequired
                                                                  : kCodeInstanceConflict);
    }
    if (s == 429 || s >= 500) return std::string(kCodeNetworkUnavailable);
    return std::string(kCodeConfigurationInvalid);
  }
  // A request that timed out under the service's own transfer limit is a
  // network failure, not a model turn past its deadline.
  if (err.is(kErrCodexDeadline) || (err.is(http::kTimedOut) && !err.is(kErrServiceRequestFailed))) {
    return std::string(kCodeModelTimeout);
  }
  if (err.is(kErrCodexModelNotReady)) return std::string(kCodeModelUnavailable);
  if (err.is(kErrBridgeServiceUnavailable) || err.is(kErrServiceRequestFailed)) {
    return std::string(kCodeNetworkUnavailable);
  }
  // Comes after the timeout and request checks, so an error that also matches one of those keeps
  // the more specific code.
  if (err.find(Error::Kind::System) != nullptr) return std::string(kCodeConfigurationInvalid);
  return std::string(kCodeUnknownFailure);
}

namespace {

bool blocking(const std::optional<Error>& err) { return err && blockingCode(bridgeFailureCode(*err)); }

TimePoint utcNow(Clock& clock) { return clock.now(); }

}  // namespace

BridgeHealth::BridgeHealth(Clock& clock, std::string path, std::string runID)
    : clock_(clock), path_(std::move(path)) {
  snapshot_.Schema = kHealthSchema;
  snapshot_.RunID = std::move(runID);
  snapshot_.Phase = std::string(kPhaseStarting);
}

Result<std::unique_ptr<BridgeHealth>> BridgeHealth::create(Clock& clock) {
  const std::string path = platform::getEnvOr(std::string(kEnvSupervisorHealthFile));
  const std::string runID = platform::getEnvOr(std::string(kEnvSupervisorRunID));
  // With neither variable set the result is a success holding null, so callers must test the
  // pointer as well. Setting only the run identifier is an error, because an empty path is not
  // absolute.
  if (path.empty() && runID.empty()) return std::unique_ptr<BridgeHealth>();
  if (!platform::isAbsolutePath(path) || !matches(Pattern::kRuntimeID, runID)) {
    return Error::fixed(kErrHealthConfiguration);
  }
  Result<platform::FileType> parent = platform::linkType(platform::parentPath(path));
  if (!parent.ok() || parent.value() != platform::FileType::Directory) return Error::fixed(kErrHealthParent);
  Result<platform::FileType> target = platform::linkType(path);
  if (!target.ok()) {
    // A target that does not exist yet is fine, as the write below creates it; any other failure
    // to look at it is an error.
    if (!platform::isNotFound(target.error())) return Error::fixed(kErrHealthTargetUnavailable, target.error());
  } else if (target.value() != platform::FileType::Regular) {
    return Error::fixed(kErrHealthTarget);
  }
  std::unique_ptr<BridgeHealth> h(new BridgeHealth(clock, path, runID));
  // The first record is written here, so a path that cannot be written fails at creation and not
  // later in run().
  AQ_TRY(h->write());
  return h;
}

// Needs mu_ held. It works on a copy, so asking for the state changes nothing until write() stores
// the result.
BridgeHealthSnapshot BridgeHealth::stateLocked(bool ignoreBusiness) {
  const TimePoint now = utcNow(clock_);
  BridgeHealthSnapshot s = snapshot_;
  s.UpdatedAt = now;
  auto set = [&s](std::string_view phase, std::string code) {
    s.Phase = std::string(phase);
    s.Code = std::move(code);
  };
  // Used for the business result and failure_ only; the other causes below give at most the
  // recovering phase, whatever their code.
  auto byError = [&](const Error& e) {
    std::string code = bridgeFailureCode(e);
    set(blockingCode(code) ? kPhaseBlocked : kPhaseRecovering, code);
  };
  // The order of the branches is the precedence, and the first match hides the rest. The two
  // deadlines differ at the boundary: at exactly the deadline a receive is still in time, while a
  // model turn has already timed out.
  if (businessErr_ && !ignoreBusiness) {
    byError(*businessErr_);
  } else if (failure_) {
    byError(*failure_);
  } else if (!isZeroTime(receiveDeadline_) && now > receiveDeadline_) {
    set(kPhaseRecovering, std::string(kCodeReceiveStalled));
  } else if (modelActive_ && !isZeroTime(s.DeadlineAt) && now >= s.DeadlineAt) {
    set(kPhaseRecovering, std::string(kCodeModelTimeout));
  } else if (receiveErr_) {
    set(kPhaseRecovering, bridgeFailureCode(*receiveErr_));
  } else if (archiveErr_) {
    set(kPhaseRecovering, bridgeFailureCode(*archiveErr_));
  } else if (!isZeroTime(s.ReceivedAt) && now - s.ReceivedAt > kReceiveStaleAfter) {
    set(kPhaseRecovering, std::string(kCodeReceiveStalled));
  } else if (!modelReady_ || isZeroTime(s.ReceivedAt)) {
    set(kPhaseStarting, "");
  } else {
    set(modelActive_ ? kPhaseBusy : kPhaseReady, "");
  }
  return s;
}

Status BridgeHealth::checkReady(bool ignoreBusiness) {
  MutexLock lock(mu_);
  // Computed afresh, so readiness does not lag behind by a write interval. With ignoreBusiness the
  // last business result is left out, but every other cause still counts.
  const BridgeHealthSnapshot s = stateLocked(ignoreBusiness);
  if (s.Phase == kPhaseReady || s.Phase == kPhaseBusy) return Status::success();
  return Error::fixed(kErrBridgeServiceUnavailable);
}

void BridgeHealth::receiveStarted(TimePoint deadline) {
  MutexLock lock(mu_);
  receiveDeadline_ = deadline;
}

void BridgeHealth::received(const Status& result) {
  MutexLock lock(mu_);
  receiveErr_ = result.ok() ? std::nullopt : std::optional<Error>(result.error());
  // Cleared on failure too, so the error itself is shown and not a stall.
  receiveDeadline_ = kZeroTime;
  // Moves only on success, so staleness is measured from the last good receive.
  if (result.ok()) snapshot_.ReceivedAt = utcNow(clock_);
}

void BridgeHealth::modelStart(TimePoint deadline) {
  MutexLock lock(mu_);
  modelActive_ = true;
  snapshot_.DeadlineAt = deadline;
}

void BridgeHealth::modelEnd(const Status& result) {
  MutexLock lock(mu_);
  modelActive_ = false;
  // A cancelled turn says nothing about the model, so modelReady_ and failure_ stay as they were.
  if (result.ok() || result.error().is(http::kCancelled)) {
    snapshot_.DeadlineAt = kZeroTime;
    return;
  }
  modelReady_ = false;
  // The first blocking failure is kept; a later one must not hide the reason the bridge has to
  // stop.
  if (!blocking(failure_)) failure_ = result.error();
}

void BridgeHealth::confirmed() {
  MutexLock lock(mu_);
  // Confirmation clears a recoverable failure only. A blocking one stays, and the model is not
  // marked ready.
  if (blocking(failure_)) return;
  modelReady_ = true;
  failure_.reset();
}

void BridgeHealth::businessResult(const Status& result) {
  MutexLock lock(mu_);
  businessErr_ = result.ok() ? std::nullopt : std::optional<Error>(result.error());
}

void BridgeHealth::archiveResult(const Status& result) {
  MutexLock lock(mu_);
  archiveErr_ = result.ok() ? std::nullopt : std::optional<Error>(result.error());
  // archiveErr_ is cleared by the next archive success, so a blocking error is also copied to
  // failure_, where it persists.
  if (!result.ok() && blockingCode(bridgeFailureCode(result.error())) && !blocking(failure_)) {
    failure_ = result.error();
  }
}

void BridgeHealth::recordFailure(const Error& err) {
  MutexLock lock(mu_);
  if (!blocking(failure_)) failure_ = err;
}

BridgeHealthSnapshot BridgeHealth::snapshot() {
  MutexLock lock(mu_);
  // Returns the stored record without ranking the causes again, so phase and code are those of the
  // last write.
  return snapshot_;
}

Status BridgeHealth::writeLocked() { return saveJSON(path_, json::toJSON(snapshot_)); }

Status BridgeHealth::write() {
  // The mutex stays held across the write so that records reach the file in
  // the order they were computed.
  MutexLock lock(mu_);
  snapshot_ = stateLocked(false);
  return writeLocked();
}

void BridgeHealth::setLease(std::shared_ptr<ReplySession> lease) {
  {
    MutexLock lock(mu_);
    lease_ = std::move(lease);
  }
  leaseChanged_.notifyAll();
}

void BridgeHealth::run(const std::shared_ptr<CancelToken>& cancel) {
  {
    MutexLock lock(mu_);
    // Reset before the thread starts, or a flag left by an earlier run() would end the guard at
    // once.
    guardStop_ = false;
  }
  std::thread guard([this, cancel] { guardLease(cancel); });
  do {
    Status s = write();
    if (!s.ok()) {
      // A supervisor that gets no records cannot judge the bridge, so a failed write stops the
      // bridge.
      recordFailure(s.error());
      cancel->cancel();
      break;
    }
  } while (!clock_.sleepFor(kHealthWriteInterval, cancel.get()));
  {
    MutexLock lock(mu_);
    // Set under the mutex, so the guard cannot miss it between testing the flag and starting to
    // wait; the notification then wakes a guard that still has no lease.
    guardStop_ = true;
  }
  leaseChanged_.notifyAll();
  guard.join();
}

void BridgeHealth::guardLease(const std::shared_ptr<CancelToken>& cancel) {
  // A blocking failure becomes the bridge's failure and stops it; the caller
  // must not hold the mutex.
  auto stopsBridge = [&](const Status& s) {
    if (s.ok() || !blockingCode(bridgeFailureCode(s))) return false;
    recordFailure(s.error());
    cancel->cancel();
    return true;
  };
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!lease_ && !guardStop_ && !cancel->cancelled()) leaseChanged_.wait(mu_);
      if (guardStop_) return;
    }
    // A true result means the sleep was cut short by cancellation.
    if (clock_.sleepFor(kLeaseGuardInterval, cancel.get())) return;
    std::shared_ptr<ReplySession> lease;
    {
      MutexLock lock(mu_);
      if (guardStop_) return;
      // Read again after the sleep, as the lease may have been replaced or cleared meanwhile. The
      // copied pointer keeps the session alive once the mutex is released.
      lease = lease_;
    }
    if (!lease) continue;
    // Errors the session queued are handled before readiness is passed on, so a blocking one stops
    // the bridge without another setReady call.
    if (std::optional<Error> queued = lease->takeError(); queued && stopsBridge(*queued)) return;
    // The lease takes its own mutex and then, through its readiness guard,
    // this one: so this one is released before the call.
    const bool ready = checkReady(false).ok();
    if (stopsBridge(lease->setReady(ready))) return;
  }
}

void BridgeHealth::finish(const Status& result) {
  MutexLock lock(mu_);
  std::optional<Error> governing;
  if (!result.ok()) {
    // A blocking failure outranks the result, which may be no more than its consequence. If an
    // instance conflict made the guard cancel the bridge and the result is a cancellation, the
    // record still says blocked with the conflict's code.
    governing = blocking(failure_) ? *failure_ : result.error();
  } else {
    // Even a successful result reports a failure that was never cleared.
    governing = failure_;
  }
  const std::string code = governing ? bridgeFailureCode(*governing) : std::string();
  snapshot_.UpdatedAt = utcNow(clock_);
  snapshot_.Phase = std::string(blockingCode(code) ? kPhaseBlocked : kPhaseStopped);
  snapshot_.Code = code;
  snapshot_.DeadlineAt = kZeroTime;
  (void)writeLocked();
}

void reportManagedBridgeExit(const Error& err, std::string_view code, Clock& clock) {
  // create() writes a starting record, which finish() replaces at once. Without a supervisor, or
  // with an invalid setup, nothing is reported.
  Result<std::unique_ptr<BridgeHealth>> h = BridgeHealth::create(clock);
  if (!h.ok() || !h.value()) return;
  // The given code is attached to the error, so it takes precedence over one derived from err.
  h.value()->finish(Status(Error::coded(code, err)));
}

}  // namespace aq::bridges
