#include "client/core/source_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "client/core/storage.h"
#include "testing/inbox_fixtures.h"
#include "testing/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using testing::eventJSON;
using testing::FakeEventService;
using testing::imageMessage;
using testing::TempDir;

// Standard input that blocks until the test writes to it or closes it.
class PipeInput : public std::streambuf {
 public:
  void push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ += bytes;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_.swap(pending_);
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string current_;
  bool closed_ = false;
};

// Standard output that the test can wait on, line by line.
class LineSink : public std::streambuf {
 public:
  std::vector<json::Value> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return parsedLines();
  }
  // The lines exactly as written.
  std::vector<std::string> text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (generously) until some line satisfies pred; that line, or null.
  json::Value waitFor(const std::function<bool(const json::Value&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    json::Value found;
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& l : parsedLines()) {
        if (pred(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  json::Value waitForID(int64_t id) {
    return waitFor([id](const json::Value& l) { return l.find("id")->asInt64() == id; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    cv_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::vector<json::Value> parsedLines() const {
    std::vector<json::Value> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class SourceSessionTest : public ::testing::Test {
 protected:
  void start() {
    session_ = std::thread([this] { result_ = runSourceSession(client_, dir_.path(), in_, out_); });
  }
  Status finish() {
    input_.close();
    session_.join();
    return result_;
  }
  void send(const std::string& line) { input_.push(line + "\n"); }

  TempDir dir_;
  FakeEventService service_;
  Client client_ = service_.client();
  PipeInput input_;
  LineSink output_;
  std::istream in_{&input_};
  std::ostream out_{&output_};
  std::thread session_;
  Status result_;
};

TEST_F(SourceSessionTest, RequestsThatAreNotUnderstood) {
  start();
  const std::vector<std::string> bad = {
      "{}", "not json", R"({"id":"5","action":"events"})", R"({"id":-1,"action":"events"})",
      R"({"id":3,"action":"watch"})", R"({"id":4,"action":"events","after":-1})", "",
      R"({"id":7,"action":"events"} trailing)",
  };
  for (const auto& line : bad) send(line);
  Status st = finish();
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::vector<std::string> got = output_.text();
  const std::string e = R"(,"error":"invalid receipt session request"})";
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
  json::Value first = output_.waitForID(1);
  ASSERT_NE(first.find("result"), nullptr) << json::write(first);
  EXPECT_EQ(first.find("result")->find("items")->size(), 3u);
  EXPECT_EQ(first.find("result")->find("next_cursor")->asInt64(), 3);
  // The lane is free once the answer is out.
  send(R"({"id":2,"action":"events","after":2})");
  json::Value second = output_.waitForID(2);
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
  json::Value withheld = output_.waitForID(1);
  EXPECT_EQ(json::write(*withheld.find("result")), R"({"items":[],"next_cursor":0})");
  EXPECT_TRUE(service_.downloads().empty());
  send(R"({"id":2,"action":"archive_images"})");
  output_.waitForID(2);
  EXPECT_EQ(output_.text().at(1), R"({"id":2,"result":{"archived":true}})");
  send(R"({"id":3,"action":"events"})");
  EXPECT_EQ(output_.waitForID(3).find("result")->find("items")->size(), 1u);
  ASSERT_TRUE(finish().ok());
}

TEST_F(SourceSessionTest, BusyLaneAnswersAtOnceAndClosingAbortsWhatIsInFlight) {
  testing::storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  service_.setOriginal("f1", "PNG");
  service_.delayOriginals(60s);
  start();
  send(R"({"id":1,"action":"archive_images"})");
  // Wait until the download is under way, so the lane is surely taken.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       service_.downloads().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  send(R"({"id":2,"action":"archive_images"})");
  output_.waitForID(2);
  EXPECT_EQ(output_.text().at(0), R"({"id":2,"error":"receipt session lane is busy"})");
  send(R"({"id":3,"action":"events"})");
  EXPECT_NE(output_.waitForID(3).find("result"), nullptr);

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  auto lines = output_.text();
  ASSERT_EQ(lines.size(), 3u);
  // The aborted archive still gets its answer: the transport failure.
  EXPECT_EQ(lines.back(),
            R"({"id":1,"error":"service request failed (network, TLS, timeout, or redirect); no credential was logged"})");
}

TEST_F(SourceSessionTest, AnOverlongLineEndsTheSessionAfterItsAnswers) {
  start();
  send(R"({"id":1,"action":"events"})");
  output_.waitForID(1);
  input_.push(std::string(kSourceSessionLineLimit - 1, ' ') + "\n");  // fits exactly
  send(std::string(kSourceSessionLineLimit, ' '));
  session_.join();
  ASSERT_FALSE(result_.ok());
  EXPECT_TRUE(result_.error().is(kErrSourceSessionLineTooLong));
  EXPECT_EQ(output_.lines().size(), 2u);
}

TEST(SourceSession, AFailedAnswerAbortsTheRequestsInFlight) {
  FakeEventService service;
  TempDir dir;
  testing::storeEvent(dir.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  service.setOriginal("f1", "PNG");
  service.delayOriginals(60s);
  PipeInput input;
  std::istream in(&input);
  std::ostringstream out;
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
    released = lockNamed(dir.path(), kImageArchiveLock, true).ok();
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released);
  input.close();
  session.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace aq
