/*
 * Proves that Codex can complete a model turn, either by a one-word probe or by answering the
 * self-test challenge, and keeps the flags that record the outcome. Both routes set
 * startupModelConfirmed only after a good answer. A business time-out clears that flag and asks
 * for recovery, which probes again unless something has confirmed the model meanwhile. The reply
 * lease is withdrawn on a failed run and made ready again only at the end of recovery.
 */
#include "client/bridges/codex_readiness.h"

#include <algorithm>
#include <chrono>

#include "client/base/http.h"
#include "client/base/json.h"
#include "client/bridges/codex_prompts.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/service_errors.h"
#include "client/core/guidelines.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::bridges {

const ErrorIdentity kErrReadinessEmployeeDiffers{"authenticated employee differs from bridge readiness check"};
const ErrorIdentity kErrPrepareReadinessCheck{"cannot prepare private model readiness check"};
const ErrorIdentity kErrReadinessResponse{"Codex model readiness response is invalid"};
const ErrorIdentity kErrSelfTestHostReply{
    "接入自测停在宿主回复：Codex 未正常完成。请检查本机 Codex 登录、模型与超时配置；修复后执行 self-test "
    "retry，再启动 codex-bridge"};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text, which must outlive it; text of blanks alone gives an
// empty view.
std::string_view trimmedView(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The probe's private directory and answer file, gone when the probe ends.
struct ProbeFiles {
  // Each path stays empty until its item exists, so an early return removes just what was made.
  std::string dir;
  std::string reply;
  ~ProbeFiles() {
    if (!reply.empty()) (void)platform::removeFile(reply);
    if (!dir.empty()) (void)platform::removeAll(dir);
  }
};

}  // namespace

Status ModelReadiness::probeReplyReadiness(const std::shared_ptr<CancelToken>& ctx) {
  // Cleared first, so that every early return below leaves the model unconfirmed.
  startupModelConfirmed = false;
  AQ_TRY(ledger_.status("model_readiness_check"));

  AQ_ASSIGN(Profile me, currentIdentity(client_));
  const std::string orgID = identityString(me.Org, "id");
  const std::string storedOrg = identityString(client_.profile().Org, "id");
  // The signed-in user must be the ledger's user and must have an organization. The profile's
  // stored organization is compared only when it is known, so a profile without one still passes.
  if (identityString(me.User, "id") != ledger_.state().User || orgID.empty() || (!storedOrg.empty() && orgID != storedOrg)) {
    return Error::fixed(kErrReadinessEmployeeDiffers);
  }
  AQ_TRY(employeeGuidelinesForIdentity(client_, me));

  ProbeFiles files;
  Result<std::string> dir = platform::createTempDirectory(ledger_.profileDir(), ".reply-readiness-");
  if (!dir.ok()) return Error::fixed(kErrPrepareReadinessCheck);
  // Recorded before the permission step, so that a failure there still removes the directory.
  files.dir = dir.value();
  AQ_TRY(ensurePrivateDir(files.dir));
  const std::string replyPath = platform::joinPath(files.dir, "reply.txt");
  // Created before launch with owner-only mode, so Codex writes its answer into a file that is
  // already private.
  AQ_ASSIGN(platform::File reply, platform::createNewFile(replyPath, 0600));
  files.reply = replyPath;
  AQ_TRY(reply.close());
  AQ_TRY(privatePermissions(replyPath, false));

  const CodexBridgeOptions& o = ledger_.options();
  std::vector<std::string> args = {"exec", "--json", "--ephemeral", "-s", "read-only", "-C", o.Workspace,
                                   "--skip-git-repo-check", "-c", "mcp_servers={}", "-c", "web_search=\"disabled\"",
                                   "-c", "model_reasoning_effort=\"low\"", "--output-last-message", replyPath};
  // The model option has to go in before the closing "-", which tells Codex to read the prompt
  // from standard input.
  if (!o.Model.empty()) args.insert(args.end(), {"--model", o.Model});
  args.push_back("-");
  // A configured 30 s stays 30 s, while 600 s is cut to 90 s.
  const std::chrono::seconds timeout = std::min<std::chrono::seconds>(o.Timeout, kReadinessProbeLimit);

  BridgeHealth* health = runtime_.health;
  Clock& clock = runtime_.clock;
  if (health != nullptr) health->modelStart(clock.now() + timeout);
  // Gathers the launch and answer checks into one result, so that modelEnd below sees every
  // outcome. It moves args away and so can run only once.
  auto probe = [&]() -> Status {
    const CodexLaunchResult ran = launchCodex(o, codex_.codexEnvironment(), clock, ctx,
                                              CodexLaunch{std::move(args), std::string(kReadinessProbePrompt),
                                                          timeout, nullptr, nullptr});
    if (!ran.completed) return Error::fixed(kErrCodexModelNotReady);
    platform::ReadOptions read;
    read.maxBytes = kReadinessAnswerLimit;
    read.regularOnly = true;
    Result<std::string> answer = platform::readFile(replyPath, read);
    // An unreadable file, one over the 128-byte limit and a wrong word all end in the same error;
    // "READY\n" passes because of the trimming.
    if (!answer.ok() || trimmedView(answer.value()) != "READY") return Error::fixed(kErrReadinessResponse);
    return Status::success();
  };
  const Status result = probe();
  // Must come before the AQ_TRY, or a failed probe would leave the health report with a model
  // start and no end.
  if (health != nullptr) health->modelEnd(result);
  AQ_TRY(result);
  startupModelConfirmed = true;
  if (health != nullptr) health->confirmed();
  return Status::success();
}

Status ModelReadiness::runStartupSelfTest(const std::shared_ptr<CancelToken>& ctx) {
  SelfTestOutcome begun = beginSelfTest(client_, ledger_.profileDir(), "codex");
  if (begun.error) return *begun.error;
  const SelfTestRun& view = begun.view;
  // No model turn is due. A test already passed is announced, any other state is silent, and
  // startupModelConfirmed keeps its value because nothing ran.
  if (!view.RunModel) {
    if (view.State == "passed") return ledger_.status("self_test_passed");
    return Status::success();
  }
  AQ_TRY(ledger_.status("self_test_model"));

  CodexBridgeMessage challenge;
  challenge.id = "self-test:" + view.TestID;
  challenge.conversation_id = challenge.id;
  challenge.sender_id = "agent-quorvel-self-test";
  challenge.sender_name = "接入自测";
  challenge.kind = "text";
  json::Value body = json::Value::record();
  body.set("text", view.Prompt);
  challenge.body = json::RawJSON{json::write(body)};

  Result<std::string> reply = codex_.executeModeBatch(ctx, {challenge}, true);
  if (!reply.ok()) {
    // A preflight error means that Codex was not launched, so it must not count as a failed test.
    if (isCodexPreflightError(reply.error())) {
      // Nothing ran: the challenge goes back so the next start takes it up.
      AQ_TRY(returnSelfTestChallenge(client_, ledger_.profileDir(), view.TestID));
      return codexServiceError(codexPreflightCause(reply.error()));
    }
    SelfTestOutcome failed = failSelfTest(client_, ledger_.profileDir(), "host", "codex_execution_failed");
    // Failing to record the outcome takes precedence over the host-reply error.
    if (failed.error) return *failed.error;
    return Error::fixed(kErrSelfTestHostReply);
  }
  SelfTestOutcome done = completeSelfTestID(client_, ledger_.profileDir(), "", reply.value());
  // A reply that is not accepted returns here, before the model is marked confirmed.
  if (done.error) return *done.error;
  startupModelConfirmed = true;
  return ledger_.status("self_test_passed");
}

Status ModelReadiness::recoverAfterBusinessTimeout(const std::shared_ptr<CancelToken>& ctx) {
  if (!modelRecoveryRequired) return Status::success();
  if (ctx && ctx->cancelled()) return Error::fixed(http::kCancelled);
  if (!startupModelConfirmed) {
    Status probed = probeReplyReadiness(ctx);
    if (!probed.ok()) {
      // A probe cut short by cancellation says nothing about the model, so it does not mark it
      // unavailable.
      if (!(ctx && ctx->cancelled())) modelUnavailable = true;
      return probed;
    }
  }
  if (replyLease != nullptr) {
    // Comes before the flag is cleared: if the lease refuses, recovery stays required, and the
    // next call skips the probe because the model is already confirmed.
    Status ready = replyLease->setReady(true);
    if (!ready.ok()) return codexServiceError(ready);
  }
  modelRecoveryRequired = false;
  return ledger_.status("started");
}

void ModelReadiness::businessRunFailed(bool timedOut) {
  if (timedOut) {
    // Without this, recovery would trust the earlier confirmation and skip its probe.
    startupModelConfirmed = false;
    modelRecoveryRequired = true;
  } else {
    modelUnavailable = true;
  }
  // A failure to say so changes nothing here.
  if (replyLease != nullptr) (void)replyLease->setReady(false);
}

}  // namespace aq::bridges
