/*
 * Drives BridgeHealth through a real health file in a scratch directory and checks the phase and
 * code that follow each series of reports. The fixture's manual clock moves only when a test
 * advances it, so deadlines and staleness are exact. The state tests report events, force a write
 * and decode the file. The loop and lease tests run the writer on a second thread and stop it
 * through a shared cancel token; the lease test also uses a faster clock and a local server that
 * grants or refuses the lease.
 */
#include "client/bridges/health_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "client/base/failure_codes.h"
#include "client/base/http.h"
#include "client/base/json_record.h"
#include "client/bridges/reply_session.h"
#include "client/core/api_client.h"
#include "client/core/fixed_errors.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq::bridges {
namespace {

using std::chrono::seconds;

// Seventeen characters with an underscore and a hyphen, all accepted in a run ID; 15 characters,
// 129 characters or a dot are refused below.
const std::string kRunID = "run_ID-0123456789";

// Seconds after a fixed base: at(0) is 2027-01-15T08:00:00Z, the updated_at expected in the
// starting record.
TimePoint at(int64_t s) { return TimePoint(std::chrono::seconds(1800000000 + s)); }

class HealthReporterTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.sub("health.json"); }

  // The variables are set only during this call, so the reporter has to keep what create read from
  // them. A refused configuration fails the test and gives null.
  std::unique_ptr<BridgeHealth> make() {
    testing::ScopedEnv a(std::string(kEnvSupervisorHealthFile), file());
    testing::ScopedEnv b(std::string(kEnvSupervisorRunID), kRunID);
    Result<std::unique_ptr<BridgeHealth>> h = BridgeHealth::create(clock_);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(h.value()) : nullptr;
  }

  // The writer loop test calls this while another thread rewrites the file, so a rewrite has to
  // replace it whole: half a record would fail the strict decode.
  BridgeHealthSnapshot onDisk() const {
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    BridgeHealthSnapshot s;
    Status st = json::decode(text, s, json::kStrict);
    EXPECT_TRUE(st.ok()) << text;
    return s;
  }

  // Phase and code after a write.
  std::pair<std::string, std::string> now(BridgeHealth& h) {
    // Phase and code are derived when a record is written, so without this write a clock advance
    // would not show in the file.
    EXPECT_TRUE(h.write().ok());
    BridgeHealthSnapshot s = onDisk();
    return {s.Phase, s.Code};
  }

  testing::TempDir dir_;
  // BridgeHealth keeps a reference to this clock, so a reporter must not outlive the fixture; the
  // tests hold theirs in locals.
  testing::ManualClock clock_{at(0)};
};

using PhaseCode = std::pair<std::string, std::string>;

TEST(BridgeFailureCodeTest, EveryMapping) {
  // An explicit code wins over the HTTP status beneath it (instance_conflict over a 503), and
  // wrapping does not hide the cause: a 423 under "poll" is still operator_paused. For a 409 the
  // service's own code decides between reconciliation and instance conflict.
  const std::pair<Status, std::string> cases[] = {
      {Status::success(), ""},
      {Status(Error::coded("instance_conflict", Error::api(503, ""))), "instance_conflict"},
      {Status(Error::api(423, "")), "operator_paused"},
      {Status(Error::api(400, "automation_paused")), "operator_paused"},
      {Status(Error::api(401, "")), "authorization_required"},
      {Status(Error::api(403, "")), "authorization_required"},
      {Status(Error::api(409, "idempotency_conflict")), "delivery_reconciliation_required"},
      {Status(Error::api(409, "busy")), "instance_conflict"},
      {Status(Error::api(429, "")), "network_unavailable"},
      {Status(Error::api(502, "")), "network_unavailable"},
      {Status(Error::api(404, "")), "configuration_invalid"},
      {Status(Error::wrap("poll", Error::api(423, ""))), "operator_paused"},
      {Status(Error::fixed(kErrCodexDeadline)), "model_timeout"},
      {Status(Error::fixed(kErrCodexModelNotReady)), "model_unavailable"},
      {Status(Error::fixed(kErrBridgeServiceUnavailable)), "network_unavailable"},
      {Status(Error::fixed(kErrServiceRequestFailed, Error::fixed(http::kTimedOut))), "network_unavailable"},
      {Status(Error::system(ENOENT, "open x")), "configuration_invalid"},
      {Status(Error::plain("odd")), "unknown_failure"},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status.ok() ? "ok" : status.error().message());
    EXPECT_EQ(bridgeFailureCode(status), want);
  }
  for (std::string_view c : {kCodeOperatorPaused, kCodeInstanceConflict, kCodeConfigurationInvalid,
                             kCodeAuthorizationRequired, kCodeDeliveryReconciliationRequired}) {
    EXPECT_TRUE(blockingCode(c)) << c;
  }
  // If network_unavailable were blocking, a single 503 from the lease service would make the guard
  // cancel the bridge.
  for (std::string_view c : {kCodeNetworkUnavailable, kCodeModelTimeout, kCodeModelUnavailable,
                             kCodeReceiveStalled, kCodeUnknownFailure}) {
    EXPECT_FALSE(blockingCode(c)) << c;
  }
}

TEST_F(HealthReporterTest, SupervisorConfigurationRefusals) {
  ASSERT_EQ(::mkdir(dir_.sub("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.sub("real").c_str(), dir_.sub("link").c_str()), 0);
  // The link points at nothing, so a check that followed it would find a free path; the refusal
  // expected below shows that the link itself is examined.
  ASSERT_EQ(::symlink(dir_.sub("real/x").c_str(), dir_.sub("real/dangling.json").c_str()), 0);
  struct Case {
    std::string path, run;
    const ErrorIdentity* want;  // null: accepted
  };
  // The last case swaps the first two characters for a hyphen and an underscore, so its length
  // stays 2 + 41 = 43.
  const std::string b64(43, 'A');
  // Both variables empty means unsupervised, while one without the other is a configuration error,
  // as is a relative path.
  const Case cases[] = {
      {"", "", nullptr},
      {file(), "", &kErrHealthConfiguration},
      {"", kRunID, &kErrHealthConfiguration},
      {"health.json", kRunID, &kErrHealthConfiguration},
      {file(), std::string(15, 'a'), &kErrHealthConfiguration},
      {file(), "abcdefgh.ijklmnopq", &kErrHealthConfiguration},
      {file(), std::string(129, 'a'), &kErrHealthConfiguration},
      {dir_.sub("link/health.json"), kRunID, &kErrHealthParent},
      {dir_.sub("missing/health.json"), kRunID, &kErrHealthParent},
      {dir_.sub("real/dangling.json"), kRunID, &kErrHealthTarget},
      {dir_.sub("real"), kRunID, &kErrHealthTarget},
      {file(), "-_" + b64.substr(2), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.run);
    testing::ScopedEnv a(std::string(kEnvSupervisorHealthFile), c.path);
    testing::ScopedEnv b(std::string(kEnvSupervisorRunID), c.run);
    Result<std::unique_ptr<BridgeHealth>> h = BridgeHealth::create(clock_);
    if (c.want == nullptr) {
      ASSERT_TRUE(h.ok()) << h.error().message();
      // Success has two forms: null for the unsupervised case, a reporter for the others.
      EXPECT_EQ(h.value() == nullptr, c.path.empty());
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_TRUE(h.error().is(*c.want)) << h.error().message();
    }
  }
}

// No write is requested here, so the record can only come from create. Comparing the raw text also
// pins key order, indentation and the final newline, which decoding would not notice.
TEST_F(HealthReporterTest, FreshReporterWritesStartingRecord) {
  std::unique_ptr<BridgeHealth> h = make();
  ASSERT_TRUE(h);
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"schema\": 1,\n  \"run_id\": \"" + kRunID +
                "\",\n  \"phase\": \"starting\",\n  \"code\": \"\",\n"
                "  \"updated_at\": \"2027-01-15T08:00:00Z\",\n"
                "  \"received_at\": \"0001-01-01T00:00:00Z\",\n  \"deadline_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

TEST_F(HealthReporterTest, PhasesThroughAModelTurnAndReceiving) {
  std::unique_ptr<BridgeHealth> h = make();
  ASSERT_TRUE(h);
  // A good receive does not make the bridge ready by itself; the phase stays "starting" until
  // confirmed.
  h->received(Status::success());
  EXPECT_EQ(now(*h), (PhaseCode{"starting", ""}));
  EXPECT_FALSE(h->ready().ok());
  h->confirmed();
  EXPECT_EQ(now(*h), (PhaseCode{"ready", ""}));
  EXPECT_TRUE(h->ready().ok());
  h->modelStart(at(10));
  EXPECT_EQ(now(*h), (PhaseCode{"busy", ""}));
  // At 11 s the turn is past its deadline of 10 s and counts as timed out, although modelEnd has
  // not been called.
  clock_.advance(seconds(11));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "model_timeout"}));
  h->modelEnd(Status::success());
  // Moves the last receive to 11 s, so that the next stall cannot be put down to silence.
  h->received(Status::success());
  EXPECT_EQ(now(*h), (PhaseCode{"ready", ""}));
  // A receive pass past its deadline, then one that fails, then silence.
  h->receiveStarted(at(20));
  // Now 21 s: the pass is past its deadline of 20 s, while the last receive is only 10 s old, well
  // within the 30 s limit.
  clock_.advance(seconds(10));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "receive_stalled"}));
  // The pass has ended, so its own error replaces the stall as the code.
  h->received(Status(Error::api(503, "")));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "network_unavailable"}));
  h->received(Status::success());
  EXPECT_EQ(now(*h), (PhaseCode{"ready", ""}));
  // From 21 s to 52 s without a receive is 31 s, just over the limit, and no pass is open whose
  // deadline could explain it.
  clock_.advance(seconds(31));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "receive_stalled"}));
}

TEST_F(HealthReporterTest, FailuresBusinessResultsAndIntake) {
  std::unique_ptr<BridgeHealth> h = make();
  ASSERT_TRUE(h);
  h->received(Status::success());
  h->confirmed();
  h->businessResult(Status(Error::fixed(kErrBridgeServiceUnavailable)));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "network_unavailable"}));
  EXPECT_FALSE(h->ready().ok());
  // MessageLoop::pass asks intakeReady before it reads events. If the last pass's error counted
  // here, no later pass could get far enough to succeed and clear it.
  EXPECT_TRUE(h->intakeReady().ok());
  h->businessResult(Status::success());
  // A model failure holds until the model is confirmed again.
  h->modelStart(at(100));
  h->modelEnd(Status(Error::fixed(kErrCodexModelNotReady)));
  EXPECT_EQ(now(*h), (PhaseCode{"recovering", "model_unavailable"}));
  h->confirmed();
  EXPECT_EQ(now(*h), (PhaseCode{"ready", ""}));
  // A blocking failure is never cleared, not even by confirmed.
  h->recordFailure(Error::api(423, ""));
  h->confirmed();
  // Without the blocking failure this plain error would be recorded as unknown_failure; it must
  // not displace the pause.
  h->modelEnd(Status(Error::plain("later")));
  EXPECT_EQ(now(*h), (PhaseCode{"blocked", "operator_paused"}));
  // A blocking receive error alone only makes the bridge recover.
  std::unique_ptr<BridgeHealth> r = make();
  // Creating r wrote a fresh starting record over the blocked one in the same file, so nothing
  // read below stems from h.
  r->confirmed();
  r->received(Status(Error::api(401, "")));
  EXPECT_EQ(now(*r), (PhaseCode{"recovering", "authorization_required"}));
}

TEST_F(HealthReporterTest, FinalRecordTakesTheGoverningError) {
  struct Case {
    const char* name;
    std::optional<Error> failure;
    Status exit;
    PhaseCode want;
  };
  // A held blocking failure governs first, then the exit error, then a softer failure. The phase
  // follows the code that wins: blocked for a blocking one, otherwise stopped.
  const Case cases[] = {
      {"healthy interrupt", std::nullopt, Status::success(), {"stopped", ""}},
      {"model failure recorded", Error::fixed(kErrCodexModelNotReady), Status::success(),
       {"stopped", "model_unavailable"}},
      {"blocking beats exit error", Error::api(423, ""), Status(Error::plain("x")), {"blocked", "operator_paused"}},
      {"exit error beats soft failure", Error::fixed(kErrCodexDeadline),
       Status(Error::coded(kCodeConfigurationInvalid, Error::plain("bad"))),
       {"blocked", "configuration_invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BridgeHealth> h = make();
    h->received(Status::success());
    // The turn is left open so that the record has a deadline for finish to reset, while
    // received_at has to survive.
    h->modelStart(at(50));
    if (c.failure) h->recordFailure(*c.failure);
    h->finish(c.exit);
    BridgeHealthSnapshot s = onDisk();
    EXPECT_EQ((PhaseCode{s.Phase, s.Code}), c.want);
    EXPECT_TRUE(isZeroTime(s.DeadlineAt));
    EXPECT_FALSE(isZeroTime(s.ReceivedAt));
  }
}

TEST_F(HealthReporterTest, WriterLoopRewritesUntilCancelled) {
  std::unique_ptr<BridgeHealth> h = make();
  ASSERT_TRUE(h);
  auto cancel = std::make_shared<CancelToken>();
  // The thread borrows h and cancel by reference, so it is joined before either goes away.
  std::thread writer([&] { h->run(cancel); });
  h->received(Status::success());
  h->confirmed();
  // The ready phase reaches the file on a later tick.
  for (int i = 0; i < 2000 && onDisk().Phase != "ready"; ++i) {
    // One write interval per step, then 2 ms of real time for the writer to wake; after 2000
    // steps, at least 4 s, the test gives up.
    clock_.advance(seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(onDisk().Phase, "ready");
  cancel->cancel();
  writer.join();

  // A write that fails stops the bridge.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  // A directory in the file's place makes the next write fail.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  auto second = std::make_shared<CancelToken>();
  // Runs on the test's own thread and returns only because the first write fails and cancels the
  // token.
  h->run(second);
  EXPECT_TRUE(second->cancelled());
}

TEST_F(HealthReporterTest, ManagedExitWritesStartingThenFinal) {
  {
    testing::ScopedEnv a(std::string(kEnvSupervisorHealthFile), file());
    testing::ScopedEnv b(std::string(kEnvSupervisorRunID), kRunID);
    // By itself this plain error would map to unknown_failure; the code passed with it decides,
    // and being blocking it gives the phase "blocked".
    reportManagedBridgeExit(Error::plain("no profile"), kCodeConfigurationInvalid, clock_);
  }
  BridgeHealthSnapshot s = onDisk();
  EXPECT_EQ((PhaseCode{s.Phase, s.Code}), (PhaseCode{"blocked", "configuration_invalid"}));
  // Unsupervised: nothing is written.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  testing::ScopedEnv a(std::string(kEnvSupervisorHealthFile), std::nullopt);
  testing::ScopedEnv b(std::string(kEnvSupervisorRunID), std::nullopt);
  reportManagedBridgeExit(Error::plain("no profile"), kCodeConfigurationInvalid, clock_);
  // The earlier file was removed first, so one found here would be a new write.
  EXPECT_FALSE(std::ifstream(file()).good());
}

// The lease guard on a clock 20 times as fast as real time: a guard tick
// every 100 ms, a lease renewal every 50 ms of real time.
TEST_F(HealthReporterTest, LeaseGuardStopsTheBridgeOnlyOnBlockingCodes) {
  struct Case {
    std::string name;
    bool healthy;       // the phase is ready, so the guard keeps claiming
    int renewStatus;    // the answer to claims after the first
    int releaseStatus;  // the answer to releases
    std::string code;   // the failure that stops the bridge; empty: it goes on
  };
  const std::vector<Case> cases = {
      {"a refused renewal reaches the guard", true, 423, 200, "operator_paused"},
      {"a refused withdrawal of an unready bridge", false, 200, 401, "authorization_required"},
      {"an unavailable service only retries", false, 200, 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer server;
    std::atomic<int> claims{0}, releases{0};
    server.on("POST", "/v1/agent-reply-session", [&](const testing::ReceivedRequest& r) {
      const bool ready = r.body.find("\"ready\":true") != std::string::npos;
      if (!ready) {
        // Counted before the answer is chosen, so refused releases count too.
        ++releases;
        if (c.releaseStatus != 200) return testing::Reply::json(c.releaseStatus, R"({"error":{"code":"x"}})");
        return testing::Reply::json(200, R"({"runtime_id":")" + json::parse(r.body)->find("runtime_id")->asString() +
                                             R"(","auto_reply_ready":false})");
      }
      // The first claim sees 0 and is granted, which gives the test a lease to renew; the second
      // sees 1 and gets renewStatus.
      if (claims++ > 0 && c.renewStatus != 200) {
        return testing::Reply::json(c.renewStatus, R"({"error":{"code":"x"}})");
      }
      return testing::Reply::json(200, R"({"runtime_id":")" + json::parse(r.body)->find("runtime_id")->asString() +
                                           R"(","auto_reply_ready":true,"expires_at":")" +
                                           formatRFC3339(systemClock().now() + seconds(60)) + R"("})");
    });
    ScaledClock fast(systemClock().now(), 20);
    testing::ScopedEnv a(std::string(kEnvSupervisorHealthFile), file());
    testing::ScopedEnv b(std::string(kEnvSupervisorRunID), kRunID);
    // make is tied to the manual clock, so the reporter is created here on the clock the lease
    // also uses.
    std::unique_ptr<BridgeHealth> h = std::move(BridgeHealth::create(fast).value());
    // Without these two reports the phase stays "starting", checkReady fails and the guard
    // withdraws the lease instead of claiming it.
    if (c.healthy) {
      h->confirmed();
      h->received(Status::success());
    }
    auto lease = ReplySession::start(nullptr, testing::agentClientFor(server.url()), seconds(1), {}, fast);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    std::shared_ptr<ReplySession> shared = std::move(lease.value());
    auto cancel = std::make_shared<CancelToken>();
    std::thread writer([&] { h->run(cancel); });
    // The guard may already be waiting for a lease; attaching one sets it ticking.
    h->setLease(shared);
    if (c.code.empty()) {
      // Three releases show that the guard kept trying after a 503; the wait is bounded at about
      // 30 s.
      for (int i = 0; i < 3000 && releases < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(releases.load(), 3);
      EXPECT_FALSE(cancel->cancelled());
      cancel->cancel();
    } else {
      EXPECT_TRUE(cancel->waitFor(seconds(60)));
    }
    // Joining first means that no guard tick is still running when the lease is detached and
    // closed.
    writer.join();
    h->setLease(nullptr);
    (void)shared->close();
    // The exit result is a success, so a code in the final record can only be the failure the
    // guard recorded.
    h->finish(Status::success());
    EXPECT_EQ(onDisk().Code, c.code);
  }
}

}  // namespace
}  // namespace aq::bridges
