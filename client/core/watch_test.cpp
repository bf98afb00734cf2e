#include "client/core/watch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/support/inbox_fixtures.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::eventJSON;
using testing::FakeEventService;
using testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A clock that only the waits move; it records each wait and reports an
// interrupt once `passes` waits have begun (none: never).
class PassClock final : public Clock {
 public:
  PassClock(std::vector<milliseconds>& waits, int passes) : waits_(waits), passes_(passes) {}
  TimePoint now() override { return now_; }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken*) override {
    waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
    now_ += d;
    return passes_ > 0 && static_cast<int>(waits_.size()) >= passes_;
  }

 private:
  std::vector<milliseconds>& waits_;
  int passes_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1750000000));
};

// Runs watch with a clock that only the waits move, a fixed jitter, and an
// interrupt after a given number of waits.
class WatchTest : public ::testing::Test {
 protected:
  Status run(const std::string& args, int passes) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok());
    PassClock clock(waits_, passes);
    WatchOptions o;
    o.interrupt = std::make_shared<CancelToken>();
    o.clock = &clock;
    o.jitterMillis = [] { return 137; };
    o.errors = &err_;
    return runWatch(client_, dir_.path(), *parsed, out_, o);
  }

  TempDir dir_;
  FakeEventService service_;
  Client client_ = service_.client();
  std::vector<milliseconds> waits_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(WatchTest, PrintsDueEventsAfterTheCursorAndEndsOnInterrupt) {
  for (int64_t id : {16, 17, 18, 19}) service_.addEvent(eventJSON(id, "note", "", json::Value(id)));
  ASSERT_TRUE(run(R"({"after":"17"})", 2).ok());
  EXPECT_EQ(lines(out_.str()),
            (std::vector<std::string>{
                R"({"id":18,"type":"note","data":18,"created_at":"2025-06-01T10:00:00Z"})",
                R"({"id":19,"type":"note","data":19,"created_at":"2025-06-01T10:00:00Z"})"}));
  EXPECT_TRUE(err_.str().empty());
  EXPECT_EQ(waits_, (std::vector<milliseconds>{2137ms, 2137ms}));
  // The cursor moved on: the second pass printed nothing again.
  EXPECT_EQ(service_.count("GET", "/v1/events"), 2u);
}

TEST_F(WatchTest, LettersForTheCursorStartAtTheBeginning) {
  service_.addEvent(eventJSON(1, "note", "", json::Value()));
  ASSERT_TRUE(run(R"({"after":"seventeen"})", 1).ok());
  EXPECT_EQ(lines(out_.str()).size(), 1u);
}

TEST_F(WatchTest, FailuresDoubleTheWaitUpToItsCeiling) {
  service_.addEvent(eventJSON(1, "note", "", json::Value()));
  service_.failPresence(503, 6);
  ASSERT_TRUE(run("{}", 7).ok());
  EXPECT_EQ(waits_, (std::vector<milliseconds>{2137ms, 4137ms, 8137ms, 16137ms, 30137ms,
                                               30137ms, 2137ms}));
  // A failing presence fetches nothing on that pass.
  EXPECT_EQ(service_.count("GET", "/v1/events"), 1u);
  EXPECT_EQ(lines(err_.str()), std::vector<std::string>(6, "watch: temporary service error; retrying with saved cursor"));
  EXPECT_EQ(lines(out_.str()).size(), 1u);
}

TEST_F(WatchTest, AfterFourFailuresTheNextWaitIsSixteenSeconds) {
  // Three passes fail at presence, the fourth at event collection; the
  // cursor stays where it was and the fifth pass succeeds.
  service_.addEvent(eventJSON(1, "note", "", json::Value()));
  service_.failPresence(500, 3);
  service_.answerEventsOnce(503, R"({"error":{"code":"unavailable"}})");
  ASSERT_TRUE(run("{}", 6).ok());
  EXPECT_EQ(waits_, (std::vector<milliseconds>{2137ms, 4137ms, 8137ms, 16137ms, 2137ms, 2137ms}));
  EXPECT_EQ(lines(err_.str()).size(), 4u);
  EXPECT_EQ(lines(out_.str()).size(), 1u);
}

TEST_F(WatchTest, PresenceGoesOutOnceEveryThirtySecondsWhileItWorks) {
  ASSERT_TRUE(run("{}", 32).ok());
  // Passes 2.137 s apart: presence at the first, then each time 30 s have passed.
  EXPECT_EQ(service_.count("POST", "/v1/presence"), 3u);
  EXPECT_EQ(service_.count("GET", "/v1/events"), 32u);
}

TEST_F(WatchTest, AFailedWriteEndsWatchWithIt) {
  service_.addEvent(eventJSON(1, "note", "", json::Value()));
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  PassClock clock(waits_, 0);
  WatchOptions o;
  o.interrupt = std::make_shared<CancelToken>();
  o.clock = &clock;
  o.errors = &err_;
  Status st = runWatch(client_, dir_.path(), json::Value::object(), broken, o);
  ASSERT_FALSE(st.ok());
}

TEST(WatchUpdateNotifier, OneNoticeLine) {
  std::ostringstream out;
  updateSynchronizedWriter writer(out);
  ClientUpdateStatus status;
  status.currentVersion = "0.7.13";
  status.latestVersion = "0.7.14";
  ASSERT_TRUE(watchUpdateNotifier(writer, status).ok());
  std::string line = out.str();
  EXPECT_TRUE(line.starts_with(R"({"type":"client.update_available","local":true,"data":{)")) << line;
  EXPECT_NE(line.find("0.7.14"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace aq
