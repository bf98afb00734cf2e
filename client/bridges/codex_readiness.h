// Whether the model behind Codex can answer: the start-up self-test, the
// readiness probe (a private one-word turn) and the recovery after a
// business run ran out of time, with the flags the message loop and the
// run's pass loop (bridge_run.h) read to decide whether the bridge goes on.
// The run drives the start-up checks; the message loop reports its failed
// runs here and asks for recovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/bridges/bridge_runtime.h"
#include "client/bridges/bridge_state.h"
#include "client/bridges/codex_execution.h"
#include "client/core/api_client.h"

namespace aq {
class ReplySession;
}

namespace aq::bridges {

extern const ErrorIdentity kErrReadinessEmployeeDiffers;  // "authenticated employee differs from bridge readiness check"
extern const ErrorIdentity kErrPrepareReadinessCheck;     // "cannot prepare private model readiness check"
extern const ErrorIdentity kErrReadinessResponse;         // "Codex model readiness response is invalid"
extern const ErrorIdentity kErrSelfTestHostReply;         // "接入自测停在宿主回复：Codex 未正常完成。..."

// The probe runs at most this long, and its answer may hold this many bytes.
inline constexpr std::chrono::seconds kReadinessProbeLimit{90};
inline constexpr std::size_t kReadinessAnswerLimit = 128;

class ModelReadiness {
 public:
  ModelReadiness(Client& client, CodexLedger& ledger, CodexRunner& codex, const BridgeRuntime& runtime)
      : client_(client), ledger_(ledger), codex_(codex), runtime_(runtime) {}
  ModelReadiness(const ModelReadiness&) = delete;
  ModelReadiness& operator=(const ModelReadiness&) = delete;

  // Proves a model turn before serving and after a business time-out.
  Status probeReplyReadiness(const std::shared_ptr<CancelToken>& ctx);
  Status runStartupSelfTest(const std::shared_ptr<CancelToken>& ctx);
  Status recoverAfterBusinessTimeout(const std::shared_ptr<CancelToken>& ctx);
  // A business run that failed after launch: a time-out asks for recovery,
  // any other failure makes the model unavailable, and either way the lease
  // promises no new replies until the model is proven again.
  void businessRunFailed(bool timedOut);

  bool startupModelConfirmed = false;
  bool modelUnavailable = false;
  bool modelRecoveryRequired = false;
  // The claimed auto-reply lease; null until the runtime holds one.
  ReplySession* replyLease = nullptr;

 private:
  Client& client_;
  CodexLedger& ledger_;
  CodexRunner& codex_;
  const BridgeRuntime& runtime_;
};

}  // namespace aq::bridges
