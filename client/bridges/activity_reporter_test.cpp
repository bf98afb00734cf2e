#include "client/bridges/activity_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "client/base/json.h"
#include "client/bridges/bridge_state.h"
#include "testing/support/manual_clock.h"
#include "testing/support/test_server.h"

namespace aq::bridges {
namespace {

using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::TestServer;

// A clock whose sleeps last until the test steps it, so that each step is
// exactly one tick of the loop and the test sees its effects once the loop
// sleeps again.
class StepClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> l(m_);
    return now_;
  }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    uint64_t handle = 0;
    if (cancel != nullptr) {
      handle = const_cast<CancelToken*>(cancel)->onCancel([this] {
        std::lock_guard<std::mutex> l(m_);
        cv_.notify_all();
      });
    }
    std::unique_lock<std::mutex> l(m_);
    sleeping_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > consumed_ || (cancel != nullptr && cancel->cancelled()); });
    sleeping_ = false;
    const bool cancelled = released_ <= consumed_;
    if (!cancelled) {
      ++consumed_;
      now_ += d;
    }
    l.unlock();
    if (cancel != nullptr) const_cast<CancelToken*>(cancel)->remove(handle);
    return cancelled;
  }
  // Lets one sleep end and waits until the sleeper sleeps again.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> l(m_);
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return sleeping_; }));
      ++released_;
      cv_.notify_all();
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return sleeping_ && consumed_ == released_; }));
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1800000000));
  uint64_t released_ = 0, consumed_ = 0;
  bool sleeping_ = false;
};

struct Sent {
  std::string phase;
  int64_t seq;
};

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("POST", "/v1/conversations/c%201/activity", [this](const ReceivedRequest& r) {
      json::Value v = json::parse(r.body).value();
      std::lock_guard<std::mutex> l(m_);
      sent_.push_back({v.find("phase")->asString(), *v.find("seq")->asInt64()});
      return Reply::json(status_.load(), "{}");
    });
    Profile p;
    p.ServerURL = server_.url();
    p.Token = "tok";
    p.DeviceID = "dev";
    p.InstanceID = "inst";
    client_.emplace(Client::make(p).value());
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> l(m_);
    return sent_;
  }
  std::string phases() {
    std::string out;
    for (const Sent& s : sent()) out += s.phase + ":" + std::to_string(s.seq) + " ";
    return out;
  }

  TestServer server_;
  std::optional<Client> client_;
  std::atomic<int> status_{200};
  std::mutex m_;
  std::vector<Sent> sent_;
};

TEST_F(ActivityTest, RecordShapeAndHeaders) {
  aq::testing::ManualClock clock(TimePoint(std::chrono::seconds(1800000000)));
  EXPECT_EQ(sendActivity(*client_, clock, "c 1", "m1", activityRunID("m1"), "working", 7), 200);
  const ReceivedRequest r = server_.requests().back();
  EXPECT_EQ(r.body, "{\"observed_at\":\"2027-01-15T08:00:00Z\",\"phase\":\"working\",\"run_id\":\"codex-" +
                        codexMessageKey("m1") + "\",\"seq\":7,\"source_message_id\":\"m1\"}");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("X-Device-ID"), "dev");
  EXPECT_EQ(r.header("X-Instance-ID"), "inst");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("User-Agent").has_value());
  server_.stop();
  EXPECT_EQ(sendActivity(*client_, clock, "c 1", "m1", "r", "working", 1), 0);
}

TEST_F(ActivityTest, RefreshesUnchangedPhaseEvery15Seconds) {
  StepClock clock;
  ActivityReporter r(*client_, "c 1", "m1", clock);
  clock.step(14);
  EXPECT_EQ(phases(), "working:1 ");
  clock.step();
  EXPECT_EQ(phases(), "working:1 working:2 ");
  r.close();
  r.close();
}

TEST_F(ActivityTest, ForbiddenFirstAnswerSilencesTheReporter) {
  status_ = 403;
  StepClock clock;
  ActivityReporter r(*client_, "c 1", "m1", clock);
  r.close();
  EXPECT_EQ(phases(), "working:1 ");
}

TEST_F(ActivityTest, UnconfirmedRecordResentWithSameSeq) {
  status_ = 500;
  StepClock clock;
  ActivityReporter r(*client_, "c 1", "m1", clock);
  r.update("running");
  clock.step(2);
  EXPECT_EQ(phases(), "working:1 ");
  status_ = 200;
  // The resend is confirmed, and on the same tick the wanted phase goes out.
  clock.step();
  EXPECT_EQ(phases(), "working:1 working:1 running:2 ");
}

TEST_F(ActivityTest, NewestQueuedPhaseWinsAndToolPhasesFallBack) {
  StepClock clock;
  ActivityReporter r(*client_, "c 1", "m1", clock);
  clock.step();
  r.update("searching");
  r.update("tool_done");
  clock.step();
  EXPECT_EQ(phases(), "working:1 tool_done:2 ");
  clock.step(3);
  EXPECT_EQ(phases(), "working:1 tool_done:2 ");
  clock.step();
  EXPECT_EQ(phases(), "working:1 tool_done:2 working:3 ");
}

TEST_F(ActivityTest, FinalPhaseAttemptsThreeTimesWithLargestSeq) {
  aq::testing::ManualClock clock(TimePoint(std::chrono::seconds(1800000000)));
  status_ = 502;
  finishActivity(*client_, "c 1", "m1", "failed", clock).join();
  EXPECT_EQ(phases(), "failed:9223372036854775807 failed:9223372036854775807 failed:9223372036854775807 ");
  EXPECT_EQ(server_.requests().back().body.find(activityRunID("m1")) != std::string::npos, true);
  status_ = 404;
  { ActivityFinish f = finishActivity(*client_, "c 1", "m1", "done", clock); }
  EXPECT_EQ(sent().size(), 4u);
}

TEST(CodexActivityOutputTest, EventLinesToPhasesAndUsage) {
  std::vector<std::string> got;
  std::vector<CodexTurnUsage> usage;
  CodexActivityOutput out([&](std::string p) { got.push_back(std::move(p)); },
                          [&](const CodexTurnUsage& u) { usage.push_back(u); });
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"item.started","item":{"type":"web_search"}})", "searching"},
      {R"({"type":"item.started","item":{"type":"file_change"}})", "writing"},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call"}})", "running"},
      {R"({"type":"item.started","item":{"type":"command_execution"}})", "running"},
      {R"({"type":"item.started","item":{"type":"reasoning"}})", ""},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":0}})", "tool_done"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":2}})", "tool_failed"},
      {R"({"type":"item.completed","item":{"type":"command_execution","status":"failed"}})", "tool_failed"},
      {R"({"type":"item.failed","item":{"type":"file_change"}})", "tool_failed"},
      {R"({"type":"item.completed","item":{"type":"agent_message","status":"failed"}})", ""},
      {R"({"type":"thread.started","thread_id":"x"})", ""},
      {"not json", ""},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    got.clear();
    ASSERT_EQ(out.write(std::string(line) + "\n"), std::strlen(line) + 1);
    EXPECT_EQ(got.empty() ? "" : got.back(), want);
  }
  out.write(R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,)"
            R"("cache_write_input_tokens":1,"output_tokens":3,"reasoning_output_tokens":2}})"
            "\n");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].inputTokens, 10);
  EXPECT_EQ(usage[0].cacheReads, 4);
  EXPECT_EQ(usage[0].cacheWrites, 1);
  EXPECT_EQ(usage[0].outputTokens, 3);
  out.write("{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1}}\n");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_FALSE(usage[1].outputTokens.has_value());
}

TEST(CodexActivityOutputTest, OverlongLinesDroppedWholeAndPartialLinesKept) {
  std::vector<std::string> got;
  CodexActivityOutput out([&](std::string p) { got.push_back(std::move(p)); }, nullptr);
  const std::string event = R"({"type":"item.started","item":{"type":"file_change"}})";
  // Two MiB that would parse if it were cut at the limit.
  std::string big = event + std::string(2u << 20, ' ');
  out.write(big.substr(0, 1000));
  out.write(big.substr(1000) + "\n" + event);
  EXPECT_TRUE(got.empty());
  out.write("\n");
  EXPECT_EQ(got, std::vector<std::string>{"writing"});
  // Exactly the limit is still parsed.
  std::string exact = event + std::string(kCodexLineLimit - event.size(), ' ');
  out.write(exact + "\n");
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace aq::bridges
