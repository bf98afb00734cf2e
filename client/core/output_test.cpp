/*
 * Checks that JSON lines reach a stream unescaped and whole, and that a failed write is reported
 * without harming the next one. The cases go from a plain stream, through eight threads sharing
 * one updateSynchronizedWriter both directly and by way of its Stream, to a buffer that refuses
 * its first write.
 */
#include "client/core/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace aq {
namespace {

TEST(PrintJSON, DoesNotEscapeHTML) {
  std::ostringstream o;
  json::Value v = json::Value::object();
  v.set("b", "<a&b>");
  // Set after "b" but expected before it: a value made by object() is printed in key order, not in
  // the order of the set calls.
  v.set("a", 1);
  ASSERT_TRUE(printJSON(o, v).ok());
  EXPECT_EQ(o.str(), "{\"a\":1,\"b\":\"<a&b>\"}\n");
}

// Fails the first write it sees, then takes everything.
class FlakyBuffer : public std::stringbuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!failed_) {
      failed_ = true;
      // Taking 0 of n characters is how a stream buffer tells its stream that the write failed.
      return 0;
    }
    return std::stringbuf::xsputn(s, n);
  }

 private:
  bool failed_ = false;
};

TEST(UpdateSynchronizedWriterTest, LinesFromManyThreadsStayWhole) {
  std::ostringstream out;
  updateSynchronizedWriter writer(out);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      updateSynchronizedWriter::Stream stream(writer);
      for (int i = 0; i < kLines; ++i) {
        json::Value v = json::Value::record();
        v.set("thread", t);
        // The text runs from 500 letters 'a' in thread 0 to 507 letters 'h' in thread 7, so two
        // mixed lines would fail to parse or break the counts below.
        v.set("text", std::string(500 + t, static_cast<char>('a' + t)) + "<&>");
        // Half through the writer, half through a stream over it.
        Status st = i % 2 ? writer.printJSON(v) : printJSON(stream, v);
        // A failed ASSERT leaves just this lambda, not the test; the thread's line count then
        // falls short of kLines.
        ASSERT_TRUE(st.ok());
      }
    });
  }
  // Joining comes before out.str(), which reads the stream without going through the writer.
  for (auto& th : threads) th.join();

  std::istringstream lines(out.str());
  std::string line;
  std::vector<int> perThread(kThreads);
  while (std::getline(lines, line)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v.ok()) << line.substr(0, 80);
    ++perThread[static_cast<std::size_t>(*v->find("thread")->asInt64())];
    EXPECT_NE(line.find("<&>"), std::string::npos) << "no HTML escaping";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[static_cast<std::size_t>(t)], kLines);
}

TEST(UpdateSynchronizedWriterTest, FailedWriteIsReportedAndDoesNotSpoilTheNext) {
  FlakyBuffer buf;
  std::ostream out(&buf);
  updateSynchronizedWriter writer(out);
  auto first = writer.write("lost\n");
  EXPECT_FALSE(first.ok());
  // The same writer and stream again: an error state left over from the lost write would make this
  // one fail too.
  auto second = writer.write("kept\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 5u);
  EXPECT_EQ(buf.str(), "kept\n");
}

}  // namespace
}  // namespace aq
