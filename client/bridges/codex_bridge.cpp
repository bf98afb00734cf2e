#include "client/bridges/codex_bridge.h"

#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/bridges/bridge_options.h"
#include "client/bridges/bridge_receiver.h"
#include "client/bridges/bridge_transport.h"
#include "client/bridges/coded_error.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/runtime_metadata.h"
#include "client/bridges/service_errors.h"
#include "client/core/fixed_errors.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/core/update_check.h"
#include "client/platform/env.h"
#include "client/platform/signals.h"

namespace aq::bridges {

const ErrorIdentity kErrBridgeLockHeld{"another DOD or Codex bridge already owns this profile"};
const ErrorIdentity kErrNotTheProfileAgent{"profile is not the authenticated Agent"};
const ErrorIdentity kErrOrganizationDiffers{"authenticated organization differs from the private profile"};
const ErrorIdentity kErrSelectedConversationUnavailable{"selected conversation is unavailable to this Agent"};

namespace {

const ErrorIdentity kErrWriteOutput{"write output failed"};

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

Status coded(std::string_view code, const Error& err) { return bridgeCodedError(code, err); }

// The lease judges the service's expiry times against real time (the service
// runs on it), while its renewal waits follow the bridge's clock.
class RealTimeWaits final : public Clock {
 public:
  explicit RealTimeWaits(Clock& waits) : waits_(waits) {}
  TimePoint now() override { return systemClock().now(); }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    return waits_.sleepFor(d, cancel);
  }

 private:
  Clock& waits_;
};

// One run of the bridge: what it holds while it runs, started in order and
// released in the shut-down order.
class BridgeRun {
 public:
  BridgeRun(const std::shared_ptr<CancelToken>& ctx, BridgeHealth* health, std::ostream& out,
            std::chrono::nanoseconds presenceInterval, std::chrono::nanoseconds passInterval, Clock& clock,
            const CodexBridgeSeams& seams)
      : ctx_(ctx->child()),
        health_(health),
        out_(out),
        presenceInterval_(presenceInterval),
        passInterval_(passInterval),
        clock_(clock),
        leaseClock_(clock),
        seams_(seams) {}
  BridgeRun(const BridgeRun&) = delete;
  BridgeRun& operator=(const BridgeRun&) = delete;
  ~BridgeRun() { shutDown(); }

  // The start-up steps up to the pass loop. `serving` stays false when the
  // context ended while the bridge waited for its supervisor's readiness.
  Status start(const Client& client, const std::string& profileDir, const std::string& profileName,
               const std::map<std::string, std::string>& flags);
  bool serving() const { return serving_; }
  // A start-up step cut short by the end of the context is no failure of its
  // own: an interrupt ends the bridge without error, a presence refusal with
  // that refusal.
  Status startFailure(const std::shared_ptr<CancelToken>& given, const Status& err);
  Status passLoop();
  void shutDown();

 private:
  Status printStatus(std::string_view text);
  Status identityChecks(const Client& given);
  Status conversationScope();
  void startLoops(const std::string& profileDir);
  Status waitForSupervisorReadiness();
  Status startLease();
  std::optional<Error> takePresenceError();
  void presenceLoop(Client client);

  std::shared_ptr<CancelToken> ctx_;
  BridgeHealth* health_;
  std::ostream& out_;
  std::chrono::nanoseconds presenceInterval_;
  std::chrono::nanoseconds passInterval_;
  Clock& clock_;
  RealTimeWaits leaseClock_;
  const CodexBridgeSeams& seams_;

  std::optional<NamedLock> lock_;
  std::optional<CodexBridge> bridge_;
  std::thread writer_;
  std::thread presence_;
  std::thread update_;
  std::unique_ptr<BridgeReceiver> receiver_;
  std::shared_ptr<ReplySession> lease_;
  std::unique_ptr<CodexRuntimeReport> report_;
  bool serving_ = false;
  bool shutDown_ = false;

  std::mutex presenceMu_;
  std::optional<Error> presenceErr_;
};

Status BridgeRun::printStatus(std::string_view text) {
  AQ_TRY(bridge_->status(text));
  if (!out_) return Error::fixed(kErrWriteOutput);
  return Status::success();
}

Status BridgeRun::start(const Client& client, const std::string& profileDir, const std::string& profileName,
                        const std::map<std::string, std::string>& flags) {
  Result<CodexBridgeOptions> options = parseCodexBridgeOptions(client, profileName, flags);
  if (!options.ok()) return coded(kCodeConfigurationInvalid, options.error());
  if (Status s = ensurePrivateDir(profileDir); !s.ok()) return coded(kCodeConfigurationInvalid, s.error());
  Result<NamedLock> lock = lockNamed(profileDir, kBridgeLock, true);
  if (!lock.ok()) return coded(kCodeInstanceConflict, Error::fixed(kErrBridgeLockHeld, lock.error()));
  lock_.emplace(std::move(lock.value()));

  if (health_ != nullptr) writer_ = std::thread([this] { health_->run(ctx_); });

  // The bridge's requests end with the bridge, the reading of answers included.
  Client bound = bindToContext(client, ctx_);
  StatusWriter writer = [this](const std::string& line) {
    out_ << line;
    out_.flush();
  };
  Result<CodexBridge> opened = CodexBridge::open(bound, profileDir, writer, options.value());
  if (!opened.ok()) {
    if (bridgeErrorCode(opened.error())) return opened.error();
    return coded(kCodeConfigurationInvalid, opened.error());
  }
  bridge_.emplace(std::move(opened.value()));
  bridge_->health = health_;
  bridge_->clock = &clock_;
  if (seams_.opened) seams_.opened(*bridge_);

  AQ_TRY(identityChecks(client));
  AQ_TRY(conversationScope());
  AQ_TRY(printStatus("initializing"));
  startLoops(profileDir);

  const std::shared_ptr<CancelToken>& ctx = ctx_;
  if (seams_.startupModel) {
    AQ_TRY(seams_.startupModel(*bridge_, ctx));
  } else {
    if (Status s = bridge_->runStartupSelfTest(ctx); !s.ok()) return coded(kCodeConfigurationInvalid, s.error());
    if (!bridge_->startupModelConfirmed) AQ_TRY(bridge_->probeReplyReadiness(ctx));
  }
  if (health_ != nullptr) health_->confirmed();
  AQ_TRY(waitForSupervisorReadiness());
  if (ctx_->cancelled()) {
    if (std::optional<Error> presence = takePresenceError()) return *presence;
    return Status::success();
  }

  AQ_TRY(startLease());
  report_ = std::make_unique<CodexRuntimeReport>(ctx_, bridge_->client(), bridge_->options().Executable,
                                                 bridge_->options().Model);
  AQ_TRY(printStatus("started"));
  serving_ = true;
  return Status::success();
}

Status BridgeRun::startFailure(const std::shared_ptr<CancelToken>& given, const Status& err) {
  if (!ctx_->cancelled()) return err;
  if (std::optional<Error> presence = takePresenceError()) return *presence;
  if (given->cancelled()) return Status::success();
  return err;
}

Status BridgeRun::identityChecks(const Client& given) {
  json::Value empty = json::Value::object();
  AQ_TRY(codexServiceError(bridge_->client().json("POST", "/v1/presence", &empty, nullptr)));
  Result<Profile> identity = currentIdentity(bridge_->client());
  if (!identity.ok()) return codexServiceError(identity.error());
  const Profile& me = identity.value();
  if (identityString(me.User, "id") != bridge_->state().User || identityString(me.User, "kind") != "agent") {
    return coded(kCodeAuthorizationRequired, Error::fixed(kErrNotTheProfileAgent));
  }
  const std::string storedOrg = identityString(given.profile().Org, "id");
  if (!storedOrg.empty() && identityString(me.Org, "id") != storedOrg) {
    return coded(kCodeAuthorizationRequired, Error::fixed(kErrOrganizationDiffers));
  }
  bridge_->client().setIdentity(me.User, me.Org);
  return Status::success();
}

Status BridgeRun::conversationScope() {
  if (bridge_->conversationScope() != "explicit") return bridge_->refreshConversations();
  AQ_ASSIGN(ConversationAccess access, bridge_->authorized({}));
  if (!access.authorized) return coded(kCodeAuthorizationRequired, Error::fixed(kErrSelectedConversationUnavailable));
  return Status::success();
}

void BridgeRun::startLoops(const std::string& profileDir) {
  // Update checks carry nothing of the agent's identity.
  update_ = std::thread([this, c = bridge_->client().withServerOnly(), profileDir] {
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
  while (!clock_.sleepFor(presenceInterval_, ctx_.get())) {
    Status posted = client.json("POST", "/v1/presence", &empty, nullptr);
    if (apiStatusIn(posted, {401, 423})) {
      {
        std::lock_guard<std::mutex> lock(presenceMu_);
        presenceErr_ = posted.error();
      }
      ctx_->cancel();
      return;
    }
  }
}

std::optional<Error> BridgeRun::takePresenceError() {
  std::lock_guard<std::mutex> lock(presenceMu_);
  std::optional<Error> out = std::move(presenceErr_);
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
  if (health_ != nullptr) guard = [h = health_] { return h->ready(); };
  AQ_ASSIGN(std::unique_ptr<ReplySession> lease,
            ReplySession::start(ctx_, bridge_->client(), kLeaseRenewInterval, std::move(guard), leaseClock_));
  lease_ = std::move(lease);
  bridge_->replyLease = lease_.get();
  if (health_ != nullptr) health_->setLease(lease_);
  return Status::success();
}

Status BridgeRun::passLoop() {
  const std::shared_ptr<CancelToken>& ctx = ctx_;
  for (;;) {
    Status pass = seams_.pass ? seams_.pass(*bridge_, ctx) : bridge_->poll(ctx);
    if (bridge_->modelUnavailable) return Error::fixed(kErrCodexModelNotReady);
    if (bridge_->modelRecoveryRequired && !pass.ok() && endsTheBridge(pass.error())) return pass;
    if (std::optional<Error> leaseErr = lease_->takeError()) {
      if (endsTheBridge(*leaseErr)) return *leaseErr;
      if (pass.ok()) pass = Error::fixed(kErrBridgeServiceUnavailable);
    }
    if (std::optional<Error> presence = takePresenceError()) return *presence;
    if (ctx->cancelled()) return Status::success();
    if (apiStatusIn(pass, {401, 423})) return pass;
    if (blockingCode(bridgeFailureCode(pass))) return pass;
    if (!pass.ok()) {
      (void)lease_->setReady(false);
      const Error& err = pass.error();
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

void BridgeRun::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (health_ != nullptr) health_->setLease(nullptr);
  if (lease_) {
    (void)lease_->close();
    if (bridge_) bridge_->replyLease = nullptr;
  }
  ctx_->cancel();
  if (receiver_) receiver_->join();
  if (presence_.joinable()) presence_.join();
  if (update_.joinable()) update_.join();
  if (writer_.joinable()) writer_.join();
  if (report_) report_->join();
  if (lock_) lock_->unlock();
}

// The supervisor's test clock, for a supervised bridge only.
std::unique_ptr<Clock> supervisedTestClock() {
  if (platform::getEnvOr(std::string(kEnvSupervisorHealthFile)).empty()) return nullptr;
  return testClockFromSpec(platform::getEnvOr(std::string(kTestClockEnvVar)));
}

}  // namespace

Status runCodexBridgeContext(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                             const std::string& profileDir, const std::string& profileName,
                             const std::map<std::string, std::string>& flags,
                             std::chrono::nanoseconds presenceInterval, std::ostream& out,
                             std::chrono::nanoseconds passInterval, Clock& clock, const CodexBridgeSeams& seams) {
  AQ_ASSIGN(std::unique_ptr<BridgeHealth> health, BridgeHealth::create(clock));
  Status result;
  {
    BridgeRun run(ctx, health.get(), out, presenceInterval, passInterval, clock, seams);
    result = run.start(client, profileDir, profileName, flags);
    if (!result.ok()) result = run.startFailure(ctx, result);
    if (result.ok() && run.serving()) result = run.passLoop();
    run.shutDown();
  }
  // Last of all, so that the final record follows every other write.
  if (health) health->finish(result);
  return result;
}

Status runCodexBridge(const Client& client, const std::string& profileDir, const std::string& profileName,
                      const std::map<std::string, std::string>& flags, std::ostream& out) {
  std::shared_ptr<CancelToken> interrupt = platform::interruptToken();
  std::unique_ptr<Clock> testClock = supervisedTestClock();
  Clock& clock = testClock ? *testClock : systemClock();
  Status result = runCodexBridgeContext(interrupt, client, profileDir, profileName, flags, kPresenceInterval, out,
                                        kPassInterval, clock);
  platform::restoreDefaultSignals();
  return result;
}

}  // namespace aq::bridges
