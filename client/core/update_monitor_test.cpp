/*
 * Drives the update loop against a test server and a temporary profile directory, then compares
 * the notices received, the requests served and the record left behind. Some cases run the loop in
 * the test thread with hand-fed ticks, so hours pass without waiting; others start the monitor on
 * its own thread or exercise the ticker alone.
 */
#include "client/core/update_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/update_check.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"
#include "testing/support/update_fixtures.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::testArtifact;
using aq::testing::testClient;
using aq::testing::testManifest;
using aq::testing::TestServer;

const TimePoint kStart = parseRFC3339("2030-01-02T03:04:05Z").value();

// Each reading is `step` later than the one before, from kStart on; waits are
// real.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  // The post-increment makes the first reading exactly kStart; with a 7h step the third one is
  // kStart + 14h.
  TimePoint now() override { return kStart + reads_++ * step_; }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    return systemClock().sleepFor(d, cancel);
  }

 private:
  std::chrono::nanoseconds step_;
  std::atomic<int> reads_{0};
};

// Everything the notifier was handed, safe to read from the test thread.
class Notices {
 public:
  UpdateNotifier notifier() {
    // The returned function keeps a pointer to this object, so the object must outlive any monitor
    // that holds the function.
    return [this](const ClientUpdateStatus& s) {
      std::lock_guard<std::mutex> lock(mu_);
      versions_.push_back(s.latestVersion);
      cv_.notify_all();
    };
  }
  std::vector<std::string> versions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return versions_;
  }
  bool waitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 30 seconds and returns false, so a monitor that stays silent fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, 30s, [&] { return versions_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> versions_;
};

class UpdateMonitorTest : public ::testing::Test {
 protected:
  void serveVersion(const std::string& version) {
    std::string body = testManifest(version, {testArtifact()});
    // The handler owns its copy of the body, since it runs after this method has returned.
    server_.on("GET", std::string(kUpdateManifestPath),
               [body](const aq::testing::ReceivedRequest&) { return Reply::json(200, body); });
  }
  std::string dir() const { return tmp_.sub("profile"); }
  clientUpdateState record() const {
    return readUpdateState(dir(), client_.serverURL(), kBuildPlatform, kBuildArch).value();
  }

  // Must stay declared before client_, whose initialiser asks it for its URL.
  TestServer server_;
  TempDir tmp_;
  Client client_ = testClient(server_.url());
  std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
  Notices notices_;
};

TEST_F(UpdateMonitorTest, ChecksOnEveryTickAndAnnouncesEachVersionOnce) {
  UpdateTickQueue ticks;
  for (auto offset : {0min, 1min, 2min}) ticks.push(kStart + offset);
  ticks.push(kStart + 6h);
  ticks.push(kStart + 6h + 1min);
  // Closing the queue up front lets the loop run in this thread: it drains the five ticks and then
  // returns.
  ticks.close();
  // The second version is served once the first six hours are over.
  std::atomic<int> calls{0};
  server_.on("GET", std::string(kUpdateManifestPath), [&](const aq::testing::ReceivedRequest&) {
    return Reply::json(200, testManifest(calls++ == 0 ? "99.0.0" : "99.1.0", {testArtifact()}));
  });
  runClientUpdateMonitor(*cancel_, client_, dir(), ticks, notices_.notifier(), {});
  EXPECT_EQ(notices_.versions(), (std::vector<std::string>{"99.0.0", "99.1.0"}));
  // Only the ticks at 0 and 6h fetch the manifest; those at 1, 2 and 361 minutes work from the
  // record.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(record().checkedAt, kStart + 6h);
}

TEST_F(UpdateMonitorTest, ClosedGateKeepsTheNoticeForLater) {
  serveVersion("99.0.0");
  std::atomic<int> consulted{0};
  std::atomic<bool> open{false};
  std::vector<UpdateGate> gates = {
      [&] {
        ++consulted;
        return open.load();
      },
      [] { return false; },  // never consulted
  };
  UpdateTickQueue ticks;
  for (int i = 0; i < 3; ++i) ticks.push(kStart + i * 1min);
  ticks.close();
  runClientUpdateMonitor(*cancel_, client_, dir(), ticks, notices_.notifier(), gates);
  EXPECT_TRUE(notices_.versions().empty());
  // Three ticks consult the gate three times, once after each quiet check.
  EXPECT_EQ(consulted.load(), 3);
  EXPECT_EQ(record().notifiedVersion, "");
  EXPECT_EQ(record().latestVersion, "99.0.0") << "the quiet check still refreshed the record";

  open = true;
  UpdateTickQueue more;
  more.push(kStart + 3min);
  more.push(kStart + 4min);
  more.close();
  runClientUpdateMonitor(*cancel_, client_, dir(), more, notices_.notifier(), gates);
  EXPECT_EQ(notices_.versions(), (std::vector<std::string>{"99.0.0"}));
  // The notice came from the stored record: the ticks at 3 and 4 minutes added no second request.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdateMonitorTest, EndsWhenCancelled) {
  serveVersion("99.0.0");
  UpdateTickQueue ticks;
  std::thread stopper([&] {
    // Let the loop block on the empty queue (no harm if it has not yet).
    std::this_thread::sleep_for(20ms);
    cancel_->cancel();
  });
  // The queue is empty and still open here, so only the cancellation can end this call.
  runClientUpdateMonitor(*cancel_, client_, dir(), ticks, notices_.notifier(), {});
  stopper.join();

  // Ticks that are waiting when the context has ended are not checked.
  ticks.push(kStart);
  runClientUpdateMonitor(*cancel_, client_, dir(), ticks, notices_.notifier(), {});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(notices_.versions().empty());
}

TEST_F(UpdateMonitorTest, StartedMonitorUsesItsClockAndNoIdentity) {
  serveVersion("99.0.0");
  // Each reading is 7h on, past the six hours between checks, so every 5 ms tick finds a check
  // due.
  SteppingClock clock(7h);
  UpdateMonitorOptions options;
  options.tick = 5ms;
  options.clock = &clock;
  UpdateMonitor monitor =
      startClientUpdateMonitor(cancel_, client_, dir(), notices_.notifier(), {}, options);
  ASSERT_TRUE(notices_.waitForCount(1));
  cancel_->cancel();
  // The thread has to end before the record is read below, or a later check could still rewrite
  // it.
  ASSERT_TRUE(monitor.waitFor(30s));
  EXPECT_TRUE(monitor.done());

  EXPECT_EQ(notices_.versions().front(), "99.0.0");
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request belongs to the reading at kStart, hence the minus one: three requests put
  // the last check at kStart + 14h.
  EXPECT_EQ(record().checkedAt, kStart + (static_cast<int>(reqs.size()) - 1) * 7h);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.headers.has("Authorization"));
    EXPECT_FALSE(r.headers.has("X-Device-ID"));
  }
}

TEST_F(UpdateMonitorTest, FirstCheckWaitsForTheFirstTick) {
  serveVersion("99.0.0");
  {
    // No options are given, so the tick is the default 60 seconds.
    UpdateMonitor monitor = startClientUpdateMonitor(cancel_, client_, dir(), notices_.notifier());
    EXPECT_FALSE(monitor.done());
    // Dropping the handle stops the monitor, long before its first minute.
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(cancel_->cancelled()) << "the caller's context is the caller's";
}

TEST(UpdateTickerTest, LateReceiverGetsOneTickAtOnce) {
  CancelToken cancel;
  SteppingClock clock(1s);
  UpdateTicker ticker(20ms, clock);
  auto first = ticker.next(cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kStart);
  std::this_thread::sleep_for(100ms);
  auto late = ticker.next(cancel);
  ASSERT_TRUE(late);
  // The sleep spans several 20 ms beats, yet the clock was read just once more, so the late tick
  // says one second and not five.
  EXPECT_EQ(*late, kStart + 1s);
  cancel.cancel();
  EXPECT_FALSE(ticker.next(cancel));
}

}  // namespace
}  // namespace aq
