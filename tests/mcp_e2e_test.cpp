// `agent-quorvel mcp` as a host starts it: the built executable against the
// local service, requests on its standard input.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/base/json.h"
#include "client/mcp/server.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq::testing {
namespace {

// Splits on LF alone, so a CR stays at the end of its line. A final LF adds no empty entry:
// "a\nb\n" gives two lines. A blank line in between is kept and would therefore upset the counts
// the tests check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class MCPExecutableTest : public ::testing::Test {
 protected:
  MCPExecutableTest() {
    ProgramOptions opts = options();
    // The invitation goes into this one run only. options() leaves it out, so the later mcp runs
    // have to live on what setup stored under home_.
    opts.env["AGENT_QUORVEL_INVITE"] = svc_.createInvitation();
    ProgramResult setup = runProgram(AQ_EXECUTABLE, {"setup", "--server", svc_.url(), "--profile", "work"}, opts);
    // An EXPECT, because gtest's fatal assertions return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(setup.exitCode, 0) << setup.err;
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_.path();
    opts.env["http_proxy"] = std::nullopt;
    return opts;
  }
  ProgramResult mcp(const std::string& input) {
    ProgramOptions opts = options();
    opts.input = input;
    return runProgram(AQ_EXECUTABLE, {"mcp", "--profile", "work"}, opts);
  }

  LocalService svc_;
  TempDir home_;
};

TEST_F(MCPExecutableTest, AnswersAHostSessionAndEndsWithItsInput) {
  // Four messages go in and three answers come out, because the notification has no id to answer.
  // The last line ends in CRLF, so a CR before the LF must not spoil the request.
  ProgramResult r = mcp(
      R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status"}})"
      "\r\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  // Compared as whole text, which also pins the member order and that a string id comes back as a
  // string. The refusal must not end the session, since initialize follows it.
  EXPECT_EQ(out[0], R"({"error":{"code":-32601,"message":"Method not found"},"id":"server-discover-probe-1","jsonrpc":"2.0"})");
  EXPECT_NE(out[1].find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  // rfind with position 0 is a prefix test: it yields 0 only if the line begins so. The status
  // text after it varies.
  EXPECT_EQ(out[2].rfind(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")", 0), 0u) << out[2];
}

// Presence goes out from the start, whatever the host does. (A session whose
// input ends at once may cut the first post off, so the host stays connected
// here until the service has seen it.)
TEST_F(MCPExecutableTest, PostsPresenceBeforeTheHostSaysAnything) {
  ProgramOptions opts = options();
  opts.closeInput = false;
  RunningProgram mcp = startProgram(AQ_EXECUTABLE, {"mcp", "--profile", "work"}, opts);
  ASSERT_GT(mcp.pid(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc_.requestCount("POST", "/v1/presence") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(svc_.requestCount("POST", "/v1/presence"), 1u);
  ::kill(mcp.pid(), SIGTERM);
  // With its input still open the server has no end of input to stop at, so the signal has to end
  // it before the wait does.
  ProgramResult r = mcp.wait();
  EXPECT_FALSE(r.timedOut);
}

TEST_F(MCPExecutableTest, OverlongLineEndsTheServerWithAnError) {
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The padding is spaces, which JSON allows after a value, so only the length can be what is
  // refused.
  std::string longLine = ping + std::string(kMCPLineLimit - ping.size(), ' ');  // one byte too many with its LF
  ProgramResult r = mcp(ping + "\n" + longLine + "\n" + ping + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n") << "answered up to the long line";
  EXPECT_EQ(r.err, std::string(kErrMCPLineTooLong.text) + "\n");
}

TEST_F(MCPExecutableTest, NeedsAnEnrolledProfile) {
  // The fixture enrolled "work" alone, so "nobody" has nothing stored. The ping is valid and still
  // gets no answer on standard output; the reason goes to standard error.
  ProgramOptions opts = options();
  opts.input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  ProgramResult r = runProgram(AQ_EXECUTABLE, {"mcp", "--profile", "nobody"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "profile unavailable; run setup first\n");
}

}  // namespace
}  // namespace aq::testing
