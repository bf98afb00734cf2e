/*
 * Runs the real receiver loops against a local test server and checks what they leave in the
 * bridge health. The fixture answers event requests with the status held in status_, so a test
 * steers the loops by changing that value and then watches the phase and code of the health
 * snapshot. One test covers a blocking refusal, the other a passing outage.
 */
#include "client/bridges/bridge_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client/base/json_record.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq::bridges {
namespace {

using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::TestServer;

// Time stands still while the loops wait a moment per interval, so no
// staleness rule can fire however the two loops interleave.
class StillClock final : public Clock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::seconds(1800000000)); }
  // The interval asked for is ignored: the two seconds given by the tests become about a
  // millisecond, and a cancelled token still ends the wait with true.
  bool sleepFor(std::chrono::nanoseconds, const CancelToken* cancel) override {
    if (cancel != nullptr) return cancel->waitFor(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
};

class BridgeReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("GET", "/v1/events", [this](const ReceivedRequest&) {
      // Read afresh for each request and atomic, because a test changes it while the loops are
      // polling.
      const int s = status_.load();
      if (s != 200) return Reply::json(s, R"({"error":{"code":"x"}})");
      return Reply::json(200, R"({"items":[]})");
    });
    server_.on("POST", "/v1/events/ack", [](const ReceivedRequest&) { return Reply::json(200, "{}"); });
    Profile p;
    p.ServerURL = server_.url();
    p.Token = "t";
    client_.emplace(Client::make(p).value());
    env1_ = std::make_unique<aq::testing::ScopedEnv>(std::string(kEnvSupervisorHealthFile), dir_.sub("h.json"));
    env2_ = std::make_unique<aq::testing::ScopedEnv>(std::string(kEnvSupervisorRunID), "run-0123456789abcdef");
    health_ = std::move(BridgeHealth::create(clock_).value());
    health_->confirmed();
  }

  // Gives phase and code as one string, such as "blocked/operator_paused"; an empty code leaves
  // the slash at the end, as in "ready/".
  std::string phase() {
    EXPECT_TRUE(health_->write().ok());
    BridgeHealthSnapshot s = health_->snapshot();
    return s.Phase + "/" + s.Code;
  }

  // Waits (generously) until the health shows want.
  bool reaches(const std::string& want) {
    // 3000 tries with 5 ms between them give the loops at least 15 seconds; a match returns at
    // once.
    for (int i = 0; i < 3000; ++i) {
      if (phase() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  TestServer server_;
  std::atomic<int> status_{200};
  aq::testing::TempDir dir_;
  std::optional<Client> client_;
  StillClock clock_;
  std::unique_ptr<aq::testing::ScopedEnv> env1_, env2_;
  std::unique_ptr<BridgeHealth> health_;
};

TEST_F(BridgeReceiverTest, PausedServiceBlocksAndStopsTheBridge) {
  status_ = 423;
  auto cancel = std::make_shared<CancelToken>();
  BridgeReceiver r(*health_, *client_, dir_.path(), cancel, std::chrono::seconds(2), clock_);
  // The test itself never cancels, so this join returns only if the blocking failure ended both
  // loops.
  r.join();
  EXPECT_TRUE(cancel->cancelled());
  EXPECT_EQ(phase(), "blocked/operator_paused");
  // Finishing with success must not replace the blocked phase.
  health_->finish(Status::success());
  EXPECT_EQ(health_->snapshot().Phase, "blocked");
}

// Unlike the pause, a 503 must leave the token uncancelled, so the same receiver can see the
// service return. The test therefore cancels by hand before it joins.
TEST_F(BridgeReceiverTest, UnavailableServiceRecoversAfterASuccessfulPass) {
  status_ = 503;
  auto cancel = std::make_shared<CancelToken>();
  BridgeReceiver r(*health_, *client_, dir_.path(), cancel, std::chrono::seconds(2), clock_);
  EXPECT_TRUE(reaches("recovering/network_unavailable"));
  status_ = 200;
  EXPECT_TRUE(reaches("ready/"));
  EXPECT_FALSE(cancel->cancelled());
  cancel->cancel();
  r.join();
}

}  // namespace
}  // namespace aq::bridges
