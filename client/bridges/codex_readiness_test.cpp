// The readiness probe, the start-up self-test and the recovery after a
// business time-out, against the local service and the fake Codex.
#include "client/bridges/codex_readiness.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/base/http.h"
#include "client/bridges/codex_execution.h"
#include "client/bridges/codex_prompts.h"
#include "client/bridges/self_test_protocol.h"
#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "testing/support/codex_bridge_fixtures.h"
#include "testing/support/manual_clock.h"

namespace aq::bridges {
namespace {

using aq::testing::jsonStrings;

// The "status" members of the bridge's status lines, in order.
std::vector<std::string> statuses(const std::vector<std::string>& lines) {
  // Keeps one entry per line; a line that does not parse or has no status becomes "?", so an
  // unexpected line shows up in the comparison instead of vanishing.
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    auto v = json::parse(line);
    out.push_back(v.ok() && v.value().find("status") ? v.value().find("status")->asString() : "?");
  }
  return out;
}

// Adds two looks into the profile directory to the shared bridge fixture: how many probe
// directories were left behind, and what the self-test record on disk says.
class CodexReadinessTest : public aq::testing::CodexBridgeTest {
 protected:
  // The probe directories left in the profile directory.
  std::size_t probeDirs() const {
    std::size_t n = 0;
    const std::vector<std::string> names = platform::listDirectory(h_.profileDir()).value();
    for (const std::string& name : names) {
      // rfind with position 0 matches only at the start of the name, so this is a prefix test.
      if (name.rfind(".reply-readiness-", 0) == 0) ++n;
    }
    return n;
  }
  json::Value selfTestRecord() const {
    auto text = platform::readFile(h_.profileDir() + "/" + kSelfTestFile);
    // A file that cannot be read is treated as JSON null.
    auto v = json::parse(text.ok() ? text.value() : "null");
    return v.ok() ? v.value() : json::Value();
  }
};

// Runs a passing probe with a model set and compares the complete command line, the standard input
// and the status output. Nothing of the probe may remain in the profile directory.
TEST_F(CodexReadinessTest, ProbeRunsOneQuietTurnAndCleansUp) {
  CodexBridgeOptions o = h_.options();
  o.Model = "gpt-test";
  ModelReadiness& b = open(o).readiness();
  Status probed = b.probeReplyReadiness(ctx_);
  ASSERT_TRUE(probed.ok()) << probed.error().message();
  EXPECT_TRUE(b.startupModelConfirmed);
  EXPECT_EQ(statuses(h_.statusLines), std::vector<std::string>{"model_readiness_check"});

  const json::Value call = h_.codex().execCalls().back();
  std::vector<std::string> args = jsonStrings(*call.find("args"));
  // Guards the fixed index on the next line; a shorter command line would be read past its end.
  ASSERT_GT(args.size(), 15u);
  // Position 15 is the value after "--output-last-message". The directory name has a random part,
  // so the path is taken from the call and checked by its two ends.
  const std::string reply = args[15];
  // The 18 characters are the slash and the 17 of ".reply-readiness-".
  EXPECT_EQ(reply.substr(0, h_.profileDir().size() + 18), h_.profileDir() + "/.reply-readiness-");
  EXPECT_EQ(reply.substr(reply.size() - 10), "/reply.txt");
  const std::vector<std::string> expected = {
      "exec", "--json", "--ephemeral", "-s", "read-only", "-C", h_.workspace(), "--skip-git-repo-check",
      "-c", "mcp_servers={}", "-c", "web_search=\"disabled\"", "-c", "model_reasoning_effort=\"low\"",
      "--output-last-message", reply, "--model", "gpt-test", "-"};
  // Order counts too: the model pair has to stand before the final "-".
  EXPECT_EQ(args, expected);
  EXPECT_EQ(call.find("input")->asString(), kReadinessProbePrompt);
  EXPECT_EQ(probeDirs(), 0u);
}

// Separates three outcomes: an accepted answer, a run that completed with a wrong or empty answer,
// and a run that failed. Surrounding blanks are allowed, and the probe directory has to be gone in
// each case.
TEST_F(CodexReadinessTest, ProbeAcceptsOnlyAShortExactReady) {
  const struct {
    const char* control;
    const ErrorIdentity* error;  // null: ready
  } cases[] = {
      {R"({"exec":{"probe_reply":"READY\n"}})", nullptr},
      {R"({"exec":{"probe_reply":"  READY  "}})", nullptr},
      {R"({"exec":{"probe":"wrong"}})", &kErrReadinessResponse},
      {R"({"exec":{"probe_reply":""}})", &kErrReadinessResponse},
      {R"({"exec":{"probe":"fail"}})", &kErrCodexModelNotReady},
  };
  ModelReadiness& b = open().readiness();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    h_.codex().setControl(c.control);
    // Set beforehand so that the check below proves a failed probe clears an earlier confirmation.
    b.startupModelConfirmed = true;
    Status probed = b.probeReplyReadiness(ctx_);
    EXPECT_EQ(probed.ok(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_TRUE(!probed.ok() && probed.error().is(*c.error));
    }
    EXPECT_EQ(b.startupModelConfirmed, c.error == nullptr);
    EXPECT_EQ(probeDirs(), 0u);
  }
  // The answer may fill 128 bytes, never 129.
  for (std::size_t size : {std::size_t{128}, std::size_t{129}}) {
    json::Value control = json::Value::object();
    json::Value exec = json::Value::object();
    // Five letters and 123 or 124 blanks. Both trim to "READY", so only the size limit can tell
    // them apart.
    exec.set("probe_reply", "READY" + std::string(size - 5, ' '));
    control.set("exec", exec);
    h_.codex().setControl(json::write(control));
    Status probed = b.probeReplyReadiness(ctx_);
    EXPECT_EQ(probed.ok(), size == 128) << size;
  }
}

// Codex hangs here, so the probe ends by its own limit. The manual clock adds up what was slept:
// 30 s configured gives 30 s, and 600 s gives 90 s.
TEST_F(CodexReadinessTest, ProbeTimeLimitIsTheRunsButAtMostNinetySeconds) {
  h_.codex().setControl(R"({"exec":{"probe":"hang"}})");
  const struct {
    int timeoutSeconds;
    int limitSeconds;
  } cases[] = {{30, 30}, {600, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutSeconds);
    CodexBridgeOptions o = h_.options();
    o.Timeout = std::chrono::seconds(c.timeoutSeconds);
    // A clock that sleeps at once: the probe's whole wait is its limit.
    aq::testing::ManualClock clock(TimePoint{} + std::chrono::hours(24 * 365 * 50));
    ModelReadiness& b = open(o, clock).readiness();
    Status probed = b.probeReplyReadiness(ctx_);
    ASSERT_FALSE(probed.ok());
    EXPECT_TRUE(probed.error().is(kErrCodexModelNotReady));
    EXPECT_EQ(clock.slept(), std::chrono::seconds(c.limitSeconds));
  }
}

TEST_F(CodexReadinessTest, ProbeRefusesAnotherAgentBeforeRunning) {
  ModelReadiness& b = open().readiness();
  // Changed after opening, so the signed-in identity no longer matches the ledger when the probe
  // compares them.
  bridge_->ledger().state().User = "someone-else";
  Status probed = b.probeReplyReadiness(ctx_);
  ASSERT_FALSE(probed.ok());
  EXPECT_TRUE(probed.error().is(kErrReadinessEmployeeDiffers));
  // The refusal has to come before any launch, not merely before the answer is accepted.
  EXPECT_TRUE(h_.codex().execCalls().empty());
}

TEST_F(CodexReadinessTest, SelfTestNotRequiredDoesNothing) {
  ModelReadiness& b = open().readiness();
  ASSERT_TRUE(b.runStartupSelfTest(ctx_).ok());
  EXPECT_TRUE(h_.statusLines.empty());
  EXPECT_TRUE(h_.codex().execCalls().empty());
  // Success without a turn proves nothing about the model, so it stays unconfirmed.
  EXPECT_FALSE(b.startupModelConfirmed);
}

// Follows one challenge from the profile's requirement through the Codex payload to the record on
// disk, then starts again to see that a passed test is not repeated.
TEST_F(CodexReadinessTest, SelfTestAnswersTheChallengeThroughAPrivateRun) {
  h_.profile().SelfTestRequired = true;
  ModelReadiness& b = open().readiness();
  Status tested = b.runStartupSelfTest(ctx_);
  ASSERT_TRUE(tested.ok()) << tested.error().message();
  EXPECT_EQ(statuses(h_.statusLines), (std::vector<std::string>{"self_test_model", "self_test_passed"}));
  EXPECT_TRUE(b.startupModelConfirmed);

  const json::Value call = h_.codex().execCalls().back();
  const json::Value payload = aq::testing::payloadOfCall(call);
  ASSERT_NE(payload.find("incoming_message"), nullptr);
  const json::Value& m = *payload.find("incoming_message");
  // The ID comes from the stored record, which ties the message Codex received to the test that
  // was saved.
  const std::string testID = selfTestRecord().find("test_id")->asString();
  EXPECT_EQ(m.find("id")->asString(), "self-test:" + testID);
  EXPECT_EQ(m.find("conversation_id")->asString(), "self-test:" + testID);
  EXPECT_EQ(m.find("sender_id")->asString(), "agent-quorvel-self-test");
  EXPECT_EQ(m.find("sender_name")->asString(), "接入自测");
  EXPECT_EQ(m.find("kind")->asString(), "text");
  // The prompt has to carry the test ID within its text, besides the message's own id.
  EXPECT_NE(m.find("body")->find("text")->asString().find(testID), std::string::npos);
  EXPECT_EQ(selfTestRecord().find("state")->asString(), "passed");

  // A later start finds it passed and says so without running Codex.
  open();
  ASSERT_TRUE(bridge_->readiness().runStartupSelfTest(ctx_).ok());
  // Only the second start's line is expected here, whereas the call count below still includes the
  // first start's run.
  EXPECT_EQ(statuses(h_.statusLines), std::vector<std::string>{"self_test_passed"});
  EXPECT_EQ(h_.codex().execCalls().size(), 1u);
}

// A run refused before launch leaves the test pending, not failed. The second start uses the
// default options and must pass with the same test ID, which shows that the challenge was handed
// back and not replaced.
TEST_F(CodexReadinessTest, SelfTestThatCouldNotLaunchHandsTheChallengeBack) {
  h_.profile().SelfTestRequired = true;
  CodexBridgeOptions o = h_.options();
  o.Profile = "-no-such-profile";  // the MCP override refuses it before launch
  ModelReadiness& b = open(o).readiness();
  Status tested = b.runStartupSelfTest(ctx_);
  ASSERT_FALSE(tested.ok());
  // The caller sees the service error made from the preflight cause, not the host-reply error of a
  // run that failed.
  EXPECT_TRUE(tested.error().is(kErrBridgeServiceUnavailable)) << tested.error().message();
  EXPECT_TRUE(h_.codex().execCalls().empty());
  const json::Value record = selfTestRecord();
  EXPECT_EQ(record.find("state")->asString(), "pending");
  EXPECT_EQ(record.find("stage")->asString(), "receive");
  EXPECT_EQ(record.find("code")->asString(), "preflight_unavailable");
  EXPECT_FALSE(b.startupModelConfirmed);

  // The next start takes the same challenge up again.
  const std::string testID = record.find("test_id")->asString();
  ASSERT_TRUE(open().readiness().runStartupSelfTest(ctx_).ok());
  EXPECT_EQ(selfTestRecord().find("test_id")->asString(), testID);
  EXPECT_EQ(selfTestRecord().find("state")->asString(), "passed");
}

// The counterpart of the case above: Codex was launched and failed, so the record becomes failed
// at the host stage and the challenge is not handed back.
TEST_F(CodexReadinessTest, SelfTestWhoseRunFailedFailsTheTestAtTheHost) {
  h_.profile().SelfTestRequired = true;
  h_.codex().setControl(R"({"exec":{"private":"fail"}})");
  ModelReadiness& b = open().readiness();
  Status tested = b.runStartupSelfTest(ctx_);
  ASSERT_FALSE(tested.ok());
  EXPECT_TRUE(tested.error().is(kErrSelfTestHostReply));
  // The whole text is compared as well as the identity, because it tells the user how to repair
  // the setup and retry.
  EXPECT_EQ(tested.error().message(),
            "接入自测停在宿主回复：Codex 未正常完成。请检查本机 Codex 登录、模型与超时配置；修复后执行 self-test "
            "retry，再启动 codex-bridge");
  const json::Value record = selfTestRecord();
  EXPECT_EQ(record.find("state")->asString(), "failed");
  EXPECT_EQ(record.find("stage")->asString(), "host");
  EXPECT_EQ(record.find("code")->asString(), "codex_execution_failed");
  EXPECT_FALSE(b.startupModelConfirmed);
}

// Crosses the two flags with the probe's outcome. Rows that expect no probe have it set to fail,
// so a probe run by mistake would turn up as an error as well as in the count.
TEST_F(CodexReadinessTest, RecoveryProbesOnlyWhenRequiredAndUnconfirmed) {
  const struct {
    const char* name;
    bool required;
    bool confirmed;
    const char* probe;
    std::size_t probes;
    bool ok;
    bool unavailable;
    std::vector<std::string> printed;
  } cases[] = {
      {"not required", false, false, "fail", 0, true, false, {}},
      {"not required, confirmed", false, true, "fail", 0, true, false, {}},
      {"confirmed", true, true, "fail", 0, true, false, {"started"}},
      {"probe passes", true, false, "ready", 1, true, false, {"model_readiness_check", "started"}},
      {"probe fails", true, false, "fail", 1, false, true, {"model_readiness_check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds, for example, {"exec":{"probe":"fail"}}.
    h_.codex().setControl(std::string(R"({"exec":{"probe":")") + c.probe + "\"}}");
    ModelReadiness& b = open().readiness();
    b.modelRecoveryRequired = c.required;
    b.startupModelConfirmed = c.confirmed;
    // Calls add up over the cases, so each case counts from its own start.
    const std::size_t before = h_.codex().execCalls().size();
    Status recovered = b.recoverAfterBusinessTimeout(ctx_);
    EXPECT_EQ(recovered.ok(), c.ok);
    EXPECT_EQ(h_.codex().execCalls().size() - before, c.probes);
    EXPECT_EQ(b.modelUnavailable, c.unavailable);
    // Stays set only where recovery was needed and failed, so a later call can try again.
    EXPECT_EQ(b.modelRecoveryRequired, c.required && !c.ok);
    EXPECT_EQ(statuses(h_.statusLines), c.printed);
  }

  // An ended context is its error, and no probe is tried.
  ModelReadiness& b = open().readiness();
  b.modelRecoveryRequired = true;
  ctx_->cancel();
  Status recovered = b.recoverAfterBusinessTimeout(ctx_);
  ASSERT_FALSE(recovered.ok());
  EXPECT_TRUE(recovered.error().is(http::kCancelled));
  // Cancellation is not evidence against the model: it stays available, and the recovery is still
  // owed.
  EXPECT_FALSE(b.modelUnavailable);
  EXPECT_TRUE(b.modelRecoveryRequired);
}

}  // namespace
}  // namespace aq::bridges
