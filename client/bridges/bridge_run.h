// One run of the `codex-bridge` command, driven by runCodexBridgeContext
// (codex_bridge.h): it starts the bridge in a fixed order (lock, options,
// CodexBridge, identity and scope checks, presence and update loops and,
// under a supervisor, the health writer and the receiver, then the model's
// start-up checks and the lease), drives the message loop every pass
// interval, decides after each pass whether it goes on, retries or ends, and
// releases what it holds in the shut-down order.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/mutex.h"
#include "client/bridges/bridge_receiver.h"
#include "client/bridges/codex_bridge.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/runtime_metadata.h"
#include "client/core/api_client.h"
#include "client/core/storage.h"

namespace aq::bridges {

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

  Status printStatus(std::string_view text);
  Status identityChecks(const Client& given);
  Status conversationScope();
  void startLoops(const std::string& profileDir);
  Status waitForSupervisorReadiness();
  Status startLease();
  std::optional<Error> takePresenceError() AQ_EXCLUDES(presenceMu_);
  void presenceLoop(Client client) AQ_EXCLUDES(presenceMu_);

  std::shared_ptr<CancelToken> ctx_;
  BridgeHealth* health_;
  std::ostream& out_;
  std::chrono::nanoseconds presenceInterval_;
  std::chrono::nanoseconds passInterval_;
  Clock& clock_;
  RealTimeWaits leaseClock_;
  const CodexBridgeSeams& seams_;

  std::optional<NamedLock> lock_;
  std::unique_ptr<CodexBridge> bridge_;
  std::thread writer_;
  std::thread presence_;
  std::thread update_;
  std::unique_ptr<BridgeReceiver> receiver_;
  std::shared_ptr<ReplySession> lease_;
  std::unique_ptr<CodexRuntimeReport> report_;
  bool serving_ = false;
  bool shutDown_ = false;

  Mutex presenceMu_;
  // The presence loop's refusal that ended the bridge, until the run takes it.
  std::optional<Error> presenceErr_ AQ_GUARDED_BY(presenceMu_);
};

}  // namespace aq::bridges
