/*
 * Carries one bridge run from start-up through its message passes to shut-down. start opens the
 * bridge under a lock, launches the background threads and obtains the lease; passLoop then polls
 * until a result ends the run, and shutDown stops everything in order. The threads share ctx_:
 * cancelling it wakes their waits and ends the requests bound to it. A refusal met by the presence
 * thread travels through presenceErr_, which the main path checks before it treats a cancelled
 * context as an ordinary end.
 */
#include "client/bridges/bridge_run.h"

#include <initializer_list>
#include <utility>

#include "client/base/failure_codes.h"
#include "client/bridges/bridge_options.h"
#include "client/bridges/service_errors.h"
#include "client/core/api_client.h"
#include "client/core/fixed_errors.h"
#include "client/core/identity.h"
#include "client/core/update_check.h"

namespace aq::bridges {

namespace {

const ErrorIdentity kErrWriteOutput{"write output failed"};

// An error without an API part, such as a local file failure, matches no status.
bool apiStatusIn(const Error& err, std::initializer_list<int> statuses) {
  const Error* api = err.find(Error::Kind::Api);
  if (api == nullptr) return false;
  for (int s : statuses) {
    if (api->apiStatus() == s) return true;
  }
  return false;
}

bool apiStatusIn(const Status& s, std::initializer_list<int> statuses) {
  return !s.ok() && apiStatusIn(s.error(), statuses);
}

// The refusals of the service that no retry can mend.
bool endsTheBridge(const Error& err) { return apiStatusIn(err, {401, 403, 409, 423}); }

Status coded(std::string_view code, const Error& err) { return Error::coded(code, err); }

}  // namespace

// The line writer returns nothing, so a failed write shows only in the state of the stream, tested
// after the line has gone out.
Status BridgeRun::printStatus(std::string_view text) {
  AQ_TRY(bridge_->ledger().status(text));
  if (!out_) return Error::fixed(kErrWriteOutput);
  return Status::success();
}

Status BridgeRun::start(const Client& client, const std::string& profileDir, const std::string& profileName,
                        const std::map<std::string, std::string>& flags) {
  Result<CodexBridgeOptions> options = parseCodexBridgeOptions(client, profileName, flags);
  if (!options.ok()) return coded(kCodeConfigurationInvalid, options.error());
  if (Status s = ensurePrivateDir(profileDir); !s.ok()) return coded(kCodeConfigurationInvalid, s.error());
  // The lock is taken before CodexBridge::open touches the saved state, so two runs on one profile
  // cannot both work on it. Whatever the reason the lock fails, it is reported as an instance
  // conflict with the cause attached.
  Result<NamedLock> lock = lockNamed(profileDir, kBridgeLock, true);
  if (!lock.ok()) return coded(kCodeInstanceConflict, Error::fixed(kErrBridgeLockHeld, lock.error()));
  lock_.emplace(std::move(lock.value()));

  // Started before the bridge opens, so health is already being written during the slow steps. If
  // a later step returns early, shutDown joins this thread.
  if (health_ != nullptr) writer_ = std::thread([this] { health_->run(ctx_); });

  // The bridge's requests end with the bridge, the reading of answers included.
  Client bound = bindToContext(client, ctx_);
  StatusWriter writer = [this](const std::string& line) {
    out_ << line;
    out_.flush();
  };
  Result<std::unique_ptr<CodexBridge>> bridge = CodexBridge::open(bound, profileDir, writer, options.value(), clock_);
  if (!bridge.ok()) {
    // An error that already carries a failure code, such as the ledger's demand for
    // reconciliation, keeps it; the rest are reported as invalid configuration.
    if (failureCode(bridge.error())) return bridge.error();
    return coded(kCodeConfigurationInvalid, bridge.error());
  }
  bridge_ = std::move(bridge).value();
  bridge_->runtime().health = health_;
  if (seams_.opened) seams_.opened(*bridge_);

  // The identity checks come first because they set the identity on the bridge's client, which
  // startLoops then copies into its threads.
  AQ_TRY(identityChecks(client));
  AQ_TRY(conversationScope());
  AQ_TRY(printStatus("initializing"));
  startLoops(profileDir);

  const std::shared_ptr<CancelToken>& ctx = ctx_;
  if (seams_.startupModel) {
    AQ_TRY(seams_.startupModel(*bridge_, ctx));
  } else {
    ModelReadiness& readiness = bridge_->readiness();
    if (Status s = readiness.runStartupSelfTest(ctx); !s.ok()) return coded(kCodeConfigurationInvalid, s.error());
    // The probe is needed only when the self-test has not already confirmed the model.
    if (!readiness.startupModelConfirmed) AQ_TRY(readiness.probeReplyReadiness(ctx));
  }
  if (health_ != nullptr) health_->confirmed();
  AQ_TRY(waitForSupervisorReadiness());
  // The wait above also returns success when the context ends, so the context has to be tested
  // here. Returning before serving_ is set tells the caller not to enter passLoop.
  if (ctx_->cancelled()) {
    if (std::optional<Error> presence = takePresenceError()) return *presence;
    return Status::success();
  }

  AQ_TRY(startLease());
  const CodexBridgeOptions& opened = bridge_->ledger().options();
  report_ = std::make_unique<CodexRuntimeReport>(ctx_, bridge_->client(), opened.Executable, opened.Model);
  AQ_TRY(printStatus("started"));
  serving_ = true;
  return Status::success();
}

// Tells apart the reasons a step can fail. With ctx_ live the error is genuine; with ctx_
// cancelled, a presence refusal comes first, then an interrupt of the given context, which counts
// as success. If only the run's own context was cancelled, for example by a blocking failure in
// the receiver, the step's error stands.
Status BridgeRun::startFailure(const std::shared_ptr<CancelToken>& given, const Status& err) {
  if (!ctx_->cancelled()) return err;
  if (std::optional<Error> presence = takePresenceError()) return *presence;
  if (given->cancelled()) return Status::success();
  return err;
}

// Compares the account the service reports with the one the ledger was opened for. The user must
// have the same id and be an agent; the organization is compared only if the given profile has one
// stored.
Status BridgeRun::identityChecks(const Client& given) {
  json::Value empty = json::Value::object();
  AQ_TRY(codexServiceError(bridge_->client().json("POST", "/v1/presence", &empty, nullptr)));
  Result<Profile> identity = currentIdentity(bridge_->client());
  if (!identity.ok()) return codexServiceError(identity.error());
  const Profile& me = identity.value();
  if (identityString(me.User, "id") != bridge_->ledger().state().User || identityString(me.User, "kind") != "agent") {
    return coded(kCodeAuthorizationRequired, Error::fixed(kErrNotTheProfileAgent));
  }
  const std::string storedOrg = identityString(given.profile().Org, "id");
  if (!storedOrg.empty() && identityString(me.Org, "id") != storedOrg) {
    return coded(kCodeAuthorizationRequired, Error::fixed(kErrOrganizationDiffers));
  }
  bridge_->client().setIdentity(me.User, me.Org);
  return Status::success();
}

// A scope other than "explicit" has its conversations fetched from the service, while an explicit
// one must be authorized as configured.
Status BridgeRun::conversationScope() {
  if (bridge_->ledger().conversationScope() != "explicit") return bridge_->conversations().refreshConversations();
  AQ_ASSIGN(ConversationAccess access, bridge_->conversations().authorized({}));
  if (!access.authorized) return coded(kCodeAuthorizationRequired, Error::fixed(kErrSelectedConversationUnavailable));
  return Status::success();
}

void BridgeRun::startLoops(const std::string& profileDir) {
  // Update checks carry nothing of the agent's identity.
  update_ = std::thread([this, c = bridge_->client().withServerOnly(), profileDir] {
    // The first check runs at once, the later ones after each interval. Its result is dropped, so
    // a failed update check never disturbs the bridge.
    do {
      (void)checkClientUpdateQuiet(c, profileDir);
    } while (!clock_.sleepFor(kUpdateCheckEvery, ctx_.get()));
  });
  presence_ = std::thread([this, c = bridge_->client()] { presenceLoop(c); });
  if (health_ != nullptr) {
    receiver_ = std::make_unique<BridgeReceiver>(*health_, bridge_->client(), profileDir, ctx_, passInterval_,
                                                 clock_);
  }
}

void BridgeRun::presenceLoop(Client client) {
  json::Value empty = json::Value::object();
  // Waits before posting because identityChecks has already posted once. Failures other than 401
  // and 423, such as a 503, are passed over until the next round.
  while (!clock_.sleepFor(presenceInterval_, ctx_.get())) {
    Status posted = client.json("POST", "/v1/presence", &empty, nullptr);
    if (apiStatusIn(posted, {401, 423})) {
      {
        // The refusal is stored, and the mutex released, before the context is cancelled. In the
        // other order the main path could wake, find no refusal and report a clean end.
        MutexLock lock(presenceMu_);
        presenceErr_ = posted.error();
      }
      ctx_->cancel();
      return;
    }
  }
}

std::optional<Error> BridgeRun::takePresenceError() {
  MutexLock lock(presenceMu_);
  std::optional<Error> out = std::move(presenceErr_);
  // Moving from an optional leaves it engaged, so without the reset a second call would return an
  // emptied error.
  presenceErr_.reset();
  return out;
}

Status BridgeRun::waitForSupervisorReadiness() {
  if (health_ == nullptr) return Status::success();
  while (!health_->ready().ok()) {
    if (clock_.sleepFor(passInterval_, ctx_.get())) return Status::success();
  }
  return Status::success();
}

Status BridgeRun::startLease() {
  ReplySession::Guard guard;
  // Captures the health pointer itself rather than this, so the guard does not depend on the run
  // object.
  if (health_ != nullptr) guard = [h = health_] { return h->ready(); };
  AQ_ASSIGN(std::unique_ptr<ReplySession> lease,
            ReplySession::start(ctx_, bridge_->client(), kLeaseRenewInterval, std::move(guard), leaseClock_));
  lease_ = std::move(lease);
  bridge_->readiness().replyLease = lease_.get();
  if (health_ != nullptr) health_->setLease(lease_);
  return Status::success();
}

Status BridgeRun::passLoop() {
  const std::shared_ptr<CancelToken>& ctx = ctx_;
  for (;;) {
    // The checks after a pass run from the most specific cause to the most general, and their
    // order decides which error the caller sees.
    Status pass = seams_.pass ? seams_.pass(*bridge_, ctx) : bridge_->loop().poll(ctx);
    const ModelReadiness& readiness = bridge_->readiness();
    if (readiness.modelUnavailable) return Error::fixed(kErrCodexModelNotReady);
    if (readiness.modelRecoveryRequired && !pass.ok() && endsTheBridge(pass.error())) return pass;
    // A lease failure that can pass turns a good pass into a failed one. For example, a 503 on
    // renewal after a successful poll leads to setReady(false) and a "retrying" line instead of
    // ending the run.
    if (std::optional<Error> leaseErr = lease_->takeError()) {
      if (endsTheBridge(*leaseErr)) return *leaseErr;
      if (pass.ok()) pass = Error::fixed(kErrBridgeServiceUnavailable);
    }
    // Must come before the test for cancellation: the presence loop cancels the context itself,
    // and its refusal would otherwise be lost as a normal end.
    if (std::optional<Error> presence = takePresenceError()) return *presence;
    if (ctx->cancelled()) return Status::success();
    if (apiStatusIn(pass, {401, 423})) return pass;
    if (blockingCode(bridgeFailureCode(pass))) return pass;
    if (!pass.ok()) {
      (void)lease_->setReady(false);
      const Error& err = pass.error();
      // Only service failures are retried; a local one, such as a ledger that cannot be written,
      // ends the run.
      if (err.find(Error::Kind::Api) == nullptr && !err.is(kErrBridgeServiceUnavailable)) return pass;
      AQ_TRY(printStatus("retrying"));
    } else if (Status ready = lease_->setReady(true); !ready.ok()) {
      if (endsTheBridge(ready.error())) return ready;
      AQ_TRY(printStatus("retrying"));
    }
    if (clock_.sleepFor(passInterval_, ctx.get())) {
      if (std::optional<Error> presence = takePresenceError()) return *presence;
      return Status::success();
    }
  }
}

// Runs its steps once, although the destructor calls it again. The lease is detached from health
// and closed while the context may still be live, since requests through its client end with ctx_.
// The joins follow the cancellation, without which the loops would not return.
void BridgeRun::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (health_ != nullptr) health_->setLease(nullptr);
  if (lease_) {
    (void)lease_->close();
    if (bridge_) bridge_->readiness().replyLease = nullptr;
  }
  ctx_->cancel();
  if (receiver_) receiver_->join();
  if (presence_.joinable()) presence_.join();
  if (update_.joinable()) update_.join();
  if (writer_.joinable()) writer_.join();
  if (report_) report_->join();
  // Released last, so no other run can take the profile while a thread of this one is still using
  // it.
  if (lock_) lock_->unlock();
}

}  // namespace aq::bridges
