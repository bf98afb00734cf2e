/*
 * Runs the channel on a thread of its own against a fake event service and talks to it as a host
 * process would: lines go into a fed input, and answers are picked out of a watched output. Tests
 * usually send a request, wait for the answer with its id and only then send the next, which fixes
 * the order of what they compare. The session ends when the input closes or a line is too long,
 * and its result may be read only after its thread has been joined. Slow downloads hold an archive
 * in flight while the tests try the busy lane and both ways of aborting it.
 */
#include "client/core/source_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/core/storage.h"
#include "testing/support/inbox_fixtures.h"
#include "testing/support/line_streams.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using testing::eventJSON;
using testing::FakeEventService;
using testing::imageMessage;
using testing::TempDir;

using testing::FedInput;
using testing::WatchedOutput;

// A line that is not JSON fails the test but not the caller: it is left out, and the rest is still
// returned. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<json::Value> parsedLines(const std::vector<std::string>& lines) {
  std::vector<json::Value> out;
  for (const auto& line : lines) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// The answer with that id, once it has come (null when it never does).
json::Value waitForID(WatchedOutput& out, int64_t id) {
  // Relies on every answer having an id member, as the pointer from find is used unchecked.
  auto has = [id](const std::vector<std::string>& lines) {
    for (const auto& l : parsedLines(lines)) {
      if (l.find("id")->asInt64() == id) return true;
    }
    return false;
  };
  for (const auto& l : parsedLines(out.waitUntil(has))) {
    if (l.find("id")->asInt64() == id) return l;
  }
  return json::Value();
}

class SourceSessionTest : public ::testing::Test {
 protected:
  // result_ is written on the session's thread, so the test must not read it before the join.
  void start() {
    session_ = std::thread([this] { result_ = runSourceSession(client_, dir_.path(), in_, out_); });
  }
  // Closing the input is what lets the session return; joining without it would wait for ever on a
  // session that still reads.
  Status finish() {
    input_.close();
    session_.join();
    return result_;
  }
  void send(const std::string& line) { input_.push(line + "\n"); }

  TempDir dir_;
  FakeEventService service_;
  // Members are initialised in the order they are declared, so service_ must stay above client_,
  // and both buffers above the streams that point to them.
  Client client_ = service_.client();
  FedInput input_;
  WatchedOutput output_;
  std::istream in_{&input_};
  std::ostream out_{&output_};
  std::thread session_;
  Status result_;
};

TEST_F(SourceSessionTest, RequestsThatAreNotUnderstood) {
  start();
  // An id is echoed only when it can be read as a number from a whole, valid line. So -1, 3 and 4
  // come back although their requests are refused, while the string "5" and the 7 followed by
  // trailing text are answered with 0.
  const std::vector<std::string> bad = {
      "{}", "not json", R"({"id":"5","action":"events"})", R"({"id":-1,"action":"events"})",
      R"({"id":3,"action":"watch"})", R"({"id":4,"action":"events","after":-1})", "",
      R"({"id":7,"action":"events"} trailing)",
  };
  for (const auto& line : bad) send(line);
  Status st = finish();
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::vector<std::string> got = output_.lines();
  const std::string e = R"(,"error":"invalid receipt session request"})";
  // The comparison is exact, so refusals must also come out in the order of their lines.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":0)" + e, R"({"id":0)" + e, R"({"id":0)" + e,
                                           R"({"id":-1)" + e, R"({"id":3)" + e, R"({"id":4)" + e,
                                           R"({"id":0)" + e, R"({"id":0)" + e}));
  EXPECT_TRUE(service_.server().requests().empty());
}

TEST_F(SourceSessionTest, EventsAnswersCarryTheOperationsResult) {
  for (int64_t id : {1, 2, 3}) service_.addEvent(eventJSON(id, "note", "", json::Value()));
  start();
  // Member names in any case; other members ignored; after absent means 0.
  send(R"({"ID":1,"Action":"events","extra":true})");
  json::Value first = waitForID(output_, 1);
  ASSERT_NE(first.find("result"), nullptr) << json::write(first);
  EXPECT_EQ(first.find("result")->find("items")->size(), 3u);
  EXPECT_EQ(first.find("result")->find("next_cursor")->asInt64(), 3);
  // The lane is free once the answer is out.
  send(R"({"id":2,"action":"events","after":2})");
  // Of events 1 to 3 only event 3 lies after cursor 2.
  json::Value second = waitForID(output_, 2);
  ASSERT_NE(second.find("result"), nullptr) << json::write(second);
  EXPECT_EQ(second.find("result")->find("items")->size(), 1u);
  ASSERT_TRUE(finish().ok());
  EXPECT_EQ(output_.lines().size(), 2u);
}

TEST_F(SourceSessionTest, EventsDeferImagesToTheArchiveLane) {
  service_.addMessageEvent(1, "c1", imageMessage("c1", 1, "f1"));
  service_.setOriginal("f1", "PNG");
  start();
  send(R"({"id":1,"action":"events"})");
  json::Value withheld = waitForID(output_, 1);
  // The cursor stays at 0 rather than moving to 1: a host that continued from 1 would never be
  // given the withheld event.
  EXPECT_EQ(json::write(*withheld.find("result")), R"({"items":[],"next_cursor":0})");
  EXPECT_TRUE(service_.downloads().empty());
  send(R"({"id":2,"action":"archive_images"})");
  waitForID(output_, 2);
  EXPECT_EQ(output_.lines().at(1), R"({"id":2,"result":{"archived":true}})");
  send(R"({"id":3,"action":"events"})");
  EXPECT_EQ(waitForID(output_, 3).find("result")->find("items")->size(), 1u);
  ASSERT_TRUE(finish().ok());
}

TEST_F(SourceSessionTest, BusyLaneAnswersAtOnceAndClosingAbortsWhatIsInFlight) {
  // The event is put straight into the profile, so the archive has work without a receipt first.
  testing::storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  service_.setOriginal("f1", "PNG");
  // The delay is twice the 30 seconds allowed below, so a session that ends in time must have
  // aborted the download and cannot have waited for it.
  service_.delayOriginals(60s);
  start();
  send(R"({"id":1,"action":"archive_images"})");
  // Wait until the download is under way, so the lane is surely taken.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       service_.downloads().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  send(R"({"id":2,"action":"archive_images"})");
  waitForID(output_, 2);
  // The refusal is the first line written, as request 1 is still downloading and has no answer
  // yet.
  EXPECT_EQ(output_.lines().at(0), R"({"id":2,"error":"receipt session lane is busy"})");
  send(R"({"id":3,"action":"events"})");
  EXPECT_NE(waitForID(output_, 3).find("result"), nullptr);

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  auto lines = output_.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The aborted archive still gets its answer: the transport failure.
  EXPECT_EQ(lines.back(),
            R"({"id":1,"error":"service request failed (network, TLS, timeout, or redirect); no credential was logged"})");
}

TEST_F(SourceSessionTest, AnOverlongLineEndsTheSessionAfterItsAnswers) {
  start();
  send(R"({"id":1,"action":"events"})");
  waitForID(output_, 1);
  input_.push(std::string(kSourceSessionLineLimit - 1, ' ') + "\n");  // fits exactly
  // send adds the line end, which makes 65537 bytes, one more than the limit.
  send(std::string(kSourceSessionLineLimit, ' '));
  // Joined with the input still open: the session must end by itself.
  session_.join();
  ASSERT_FALSE(result_.ok());
  EXPECT_TRUE(result_.error().is(kErrSourceSessionLineTooLong));
  // The answers are those to request 1 and to the blank line that fits; the overlong line gets
  // none.
  EXPECT_EQ(output_.lines().size(), 2u);
}

TEST(SourceSession, AFailedAnswerAbortsTheRequestsInFlight) {
  FakeEventService service;
  TempDir dir;
  testing::storeEvent(dir.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  service.setOriginal("f1", "PNG");
  service.delayOriginals(60s);
  FedInput input;
  std::istream in(&input);
  std::ostringstream out;
  // With the bad bit set from the start, every write to this stream fails.
  out.setstate(std::ios::badbit);
  Client client = service.client();
  Status result;
  std::thread session([&] { result = runSourceSession(client, dir.path(), in, out); });
  input.push(R"({"id":1,"action":"archive_images"})" "\n");
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       service.downloads().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  // This answer cannot be written: the archive in flight is aborted while
  // the input is still open, which frees the archive lock.
  input.push("{}\n");
  bool released = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !released && std::chrono::steady_clock::now() < deadline;) {
    // The lock is tried without waiting, and one that is obtained is released again at the end of
    // this statement.
    released = lockNamed(dir.path(), kImageArchiveLock, true).ok();
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released);
  // Closed only after the lock was seen free, so the end of input cannot be what aborted the
  // archive.
  input.close();
  session.join();
  // A failed answer write is not reported as the session's error; the input ended normally.
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace aq
