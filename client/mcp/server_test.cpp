/*
 * Checks the MCP server end to end: serveMCP runs against a local service, and the tests read the
 * JSON lines it writes and the requests the service counted. The first fixture feeds a complete
 * input string, so its output is read only after the server has returned. The second keeps the
 * server on its own thread and hands it lines and ticks one at a time; a test there waits for an
 * output line or for the next call for a tick before it judges the outcome. Many comparisons are
 * on whole strings, so key order and message texts are pinned too.
 */
#include "client/mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/core/identity.h"
#include "client/core/setup.h"
#include "client/core/updates.h"
#include "client/mcp/tools.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/line_streams.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using aq::testing::FedInput;
using aq::testing::LocalService;
using aq::testing::splitLines;
using aq::testing::WatchedOutput;
using aq::testing::TempDir;

// Upper bound for waits on another thread. A wait ends as soon as its condition holds, so a
// passing run does not spend this time.
constexpr auto kPatience = 30s;

json::Value parsedLine(const std::string& line) {
  auto v = json::parse(line);
  // A line that does not parse is reported with its text, and the caller goes on with a null value
  // instead of reading a failed result.
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? *v : json::Value();
}

using aq::testing::str;

// The text a tools/call result carries, and whether it is an error.
struct ToolText {
  std::string text;
  bool isError = false;
};
ToolText toolText(const json::Value& answer) {
  ToolText out;
  const json::Value* result = answer.find("result");
  if (result == nullptr) {
    ADD_FAILURE() << "no result in " << json::write(answer);
    return out;
  }
  const json::Value* content = result->find("content");
  // Exactly one content item is expected. With any other count the text stays empty, and the
  // caller's check of the text is what fails.
  if (content && content->size() == 1) out.text = str(content->items()[0], "text");
  const json::Value* isError = result->find("isError");
  // The server sets isError only when the operation failed, so an absent member counts as success.
  out.isError = isError && isError->isBool() && isError->asBool();
  return out;
}

// Ticks handed in by the test; counts how often the receiver asked for the
// next one, which tells the test that the tick before it has been handled.
class CountedTicks : public UpdateTickSource {
 public:
  std::optional<TimePoint> next(CancelToken& cancel) override {
    {
      // The count goes up before the wait on the queue, and the lock is released first, so
      // waitAsked can see the request while this thread is still blocked waiting for the tick.
      std::lock_guard<std::mutex> lock(mu_);
      ++asked_;
      cv_.notify_all();
    }
    return queue_.next(cancel);
  }
  void push() { queue_.push(TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()))); }
  // The count runs from the start of the test and is not reset. Request 1 comes before any tick,
  // so n pushed ticks have been handled once request n + 1 arrives: after the second push, wait
  // for 3. Returns false if that takes longer than kPatience.
  bool waitAsked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return asked_ >= n; });
  }

 private:
  UpdateTickQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
};

// GoogleTest builds a new fixture for each test, so the service, its request counts and the
// profile directory start fresh every time.
class MCPServerTest : public ::testing::Test {
 protected:
  MCPServerTest() {
    auto p = setup(dir(), svc_.url(), svc_.createInvitation());
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup is recorded here and the profile stays empty.
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) profile_ = *p;
  }

  std::string dir() const { return home_.sub("profiles/default"); }
  Client client() const { return Client::make(profile_).value(); }

  // Runs the server over these lines (each given its LF) and gives back
  // the status and the output lines.
  struct Run {
    Status status;
    std::vector<std::string> lines;
  };
  // The input ends after the last line, which makes serveMCP stop and join its threads; only then
  // is the output read. The presence thread posts to the same service meanwhile, so tests count
  // requests by method and path and not in total.
  Run serve(const std::vector<std::string>& lines, MCPServerOptions options = {}) {
    std::string input;
    for (const std::string& l : lines) input += l + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    Run r;
    r.status = serveMCP(client(), dir(), in, out, options);
    r.lines = splitLines(out.str());
    return r;
  }
  // The answers to these requests after a successful initialize.
  std::vector<json::Value> afterInitialize(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {kInitialize};
    all.insert(all.end(), lines.begin(), lines.end());
    Run r = serve(all);
    EXPECT_TRUE(r.status.ok());
    std::vector<json::Value> out;
    // Index 0 is the answer to initialize, so out[i] belongs to lines[i].
    for (std::size_t i = 1; i < r.lines.size(); ++i) out.push_back(parsedLine(r.lines[i]));
    // Demands one answer per line sent, so a notification, which gets none, cannot be passed to
    // this helper.
    EXPECT_EQ(r.lines.size(), all.size());
    if (!r.lines.empty()) {
      EXPECT_NE(r.lines[0].find("\"result\""), std::string::npos) << r.lines[0];
    }
    return out;
  }

  static constexpr const char* kInitialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

  LocalService svc_;
  TempDir home_;
  Profile profile_;
};

TEST_F(MCPServerTest, InitializeAnswersWithIdentityAndGuidelinesAsInstructions) {
  Run r = serve({kInitialize});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  ASSERT_EQ(r.lines.size(), 1u);
  json::Value answer = parsedLine(r.lines[0]);
  const json::Value& result = *answer.find("result");
  EXPECT_EQ(str(result, "protocolVersion"), "2025-06-18");
  EXPECT_EQ(json::write(*result.find("capabilities")), R"({"logging":{},"tools":{"listChanged":false}})");
  EXPECT_EQ(json::write(*result.find("serverInfo")),
            std::string(R"({"name":"agent-quorvel","version":")") + kClientVersion + "\"}");

  // Counted before the currentIdentity call further down, which asks the service for the identity
  // once more.
  EXPECT_EQ(svc_.requestCount("GET", "/v1/me"), 1u);
  EXPECT_EQ(svc_.requestCount("GET", "/v1/employee-guidelines"), 1u);

  // The guidelines sent along are the verified record, in its own key order;
  // the server's own objects go out with their keys in byte order.
  EmployeeGuidelines g;
  // The strict decode fails on a record that does not fit EmployeeGuidelines, so g can serve as
  // the expected value for the instructions below.
  ASSERT_TRUE(json::fromJSON(*result.find("_meta")->find("employee_guidelines"), g, json::kStrict).ok());
  EXPECT_FALSE(g.Content.empty());
  // rfind with position 0 tries only the start of the string, which makes it a prefix test. In
  // byte order "id" comes before "jsonrpc" and "result", and inside the result "_meta" comes first
  // because the underscore sorts before lower-case letters.
  EXPECT_EQ(r.lines[0].rfind(R"({"id":0,"jsonrpc":"2.0","result":{"_meta":{"employee_guidelines":{"policy_id":)", 0),
            0u)
      << r.lines[0].substr(0, 120);

  // What the host is told is the identity as the service has it now, then
  // the leader and the guidelines text.
  Profile refreshed = currentIdentity(client()).value();
  std::string instructions = str(result, "instructions");
  // The whole text is compared first. The three searches after it show that the identity, the
  // display name and the guidelines are really in it, which equality alone would not if
  // hostInstructions left one out.
  EXPECT_EQ(instructions, std::string(kMCPInstructionsLead) + hostInstructions(refreshed, g));
  EXPECT_NE(instructions.find(identityInstructions(refreshed)), std::string::npos);
  EXPECT_NE(instructions.find(str(refreshed.User, "display_name")), std::string::npos);
  EXPECT_NE(instructions.find(g.Content), std::string::npos);
  // Pins the length of the lead paragraph, so an edit that changes its length has to change this
  // number too.
  EXPECT_EQ(std::string_view(kMCPInstructionsLead).size(), 429u);
}

TEST_F(MCPServerTest, ProtocolVersionIsEchoedOnlyWhenKnown) {
  // The first three versions are known and come back unchanged. The others end at the fallback
  // 2024-11-05, be it through an unknown version, a number where a string belongs, params that are
  // no object, or no params at all. None of them makes initialize fail.
  const std::pair<std::string, std::string> cases[] = {
      {R"("params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"("params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"("params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"("params":{"protocolVersion":"2099-01-01"})", "2024-11-05"},
      {R"("params":{"protocolVersion":20250618})", "2024-11-05"},
      {R"("params":"2025-06-18")", "2024-11-05"},
      {R"("params":null)", "2024-11-05"},
      {R"("other":1)", "2024-11-05"},
  };
  std::vector<std::string> lines;
  for (const auto& [params, want] : cases) {
    lines.push_back(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)" + params + "}");
  }
  // The lines share one session: initialize may be repeated, and each answer depends on its own
  // params alone.
  Run r = serve(lines);
  ASSERT_EQ(r.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    EXPECT_EQ(str(*parsedLine(r.lines[i]).find("result"), "protocolVersion"), cases[i].second)
        << cases[i].first;
  }
}

TEST_F(MCPServerTest, BeforeInitializeOnlyPingAnswers) {
  Run r = serve({
      R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status"}})",
      R"({"jsonrpc":"2.0","id":4,"method":"logging/setLevel","params":{"level":"info"}})",
  });
  ASSERT_TRUE(r.status.ok());
  // An unknown method is refused as such even before initialize, because dispatch checks the
  // session state only inside the methods that need it. The tools methods answer -32000, while
  // logging/setLevel has a single refusal, -32602, for a missing initialize and for a bad level.
  const std::vector<std::string> want = {
      R"({"error":{"code":-32601,"message":"Method not found"},"id":"server-discover-probe-1","jsonrpc":"2.0"})",
      R"({"id":1,"jsonrpc":"2.0","result":{}})",
      R"({"error":{"code":-32000,"message":"Initialize first"},"id":2,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32000,"message":"Initialize first"},"id":3,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"Initialize first and provide a valid logging level"},"id":4,"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(svc_.requestCount("GET", "/v1/me"), 0u) << "no tool ran";
}

TEST_F(MCPServerTest, ToolsListGivesTheWholeCatalogue) {
  Run r = serve({kInitialize, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  // "name" ahead of "description" tells record order from byte order, which would put
  // "description" first.
  ASSERT_EQ(r.lines.size(), 2u);
  // Each tool keeps its record order: name first.
  EXPECT_EQ(r.lines[1].rfind(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"secure_input_request","description":)", 0), 0u);
  std::vector<json::Value> answers = {parsedLine(r.lines[1])};
  const json::Value* tools = answers[0].find("result")->find("tools");
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->size(), kToolCount);
  EXPECT_EQ(str(tools->items().front(), "name"), "secure_input_request");
  EXPECT_EQ(str(tools->items().back(), "name"), "call_action");
  EXPECT_TRUE(*tools == json::toJSON(allTools()));
}

TEST_F(MCPServerTest, ToolCallsReachTheOperationTable) {
  std::string conv = profile_.ConversationID;
  ASSERT_FALSE(conv.empty());
  // The three calls cover arguments that are absent, an object, and an explicit null. The first
  // and the last both reach the operation as a null value.
  auto answers = afterInitialize({
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send","arguments":{"conversation_id":")" +
          conv + R"(","client_message_id":"m-1","text":"a <b> & c"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"conversations","arguments":null}})",
  });
  ASSERT_EQ(answers.size(), 3u);

  ToolText status = toolText(answers[0]);
  EXPECT_FALSE(status.isError);
  json::Value s = parsedLine(status.text);
  EXPECT_EQ(str(*s.find("user"), "id"), str(profile_.User, "id"));
  EXPECT_NE(s.find("client_update"), nullptr) << "status goes through the update-aware road";
  EXPECT_NE(s.find("employee_guidelines"), nullptr);

  ToolText sent = toolText(answers[1]);
  EXPECT_FALSE(sent.isError) << sent.text;
  // The value's JSON escapes markup; the line around it does not.
  EXPECT_NE(sent.text.find(R"(a \u003cb\u003e \u0026 c)"), std::string::npos) << sent.text;
  // The service must hold the plain text: the escapes belong to the JSON in the tool's result and
  // not to the message that was sent.
  json::Value messages = svc_.messages(conv);
  ASSERT_GE(messages.size(), 1u);
  // Looks at the last message only, since the conversation may hold earlier ones.
  EXPECT_EQ(str(*messages.items().back().find("body"), "text"), "a <b> & c");

  EXPECT_FALSE(toolText(answers[2]).isError);
  // The count runs from the start of the test, so it also shows that setup, initialize and the
  // status tool list no conversations.
  EXPECT_EQ(svc_.requestCount("GET", "/v1/conversations"), 1u);
}

TEST_F(MCPServerTest, FailingToolsAnswerWithTheirErrorText) {
  auto answers = afterInitialize({
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"receipts","arguments":{"conversation_id":"nope","message_id":"m"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"clear_avatar","arguments":{"x":""}}})",
  });
  ASSERT_EQ(answers.size(), 3u);
  // Pins the complete shape of a failed call: a normal result with the message as its one text
  // item and isError set.
  EXPECT_EQ(json::write(*answers[0].find("result")),
            R"({"content":[{"text":"conversation_id is required","type":"text"}],"isError":true})");
  for (const json::Value& a : answers) {
    EXPECT_EQ(a.find("error"), nullptr) << "a tool failure is never a protocol error";
    ToolText t = toolText(a);
    EXPECT_TRUE(t.isError) << json::write(a);
    EXPECT_FALSE(t.text.empty());
  }
  // The service's refusal comes back as the program words it.
  Client c = client();
  json::Value args = parsedLine(R"({"conversation_id":"nope","message_id":"m"})");
  // Runs the same operation without the server to get the expected wording, so the text is not
  // written out a second time here.
  Result<json::Value> direct = performWithUpdates(c, dir(), "receipts", args);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(toolText(answers[1]).text, direct.error().message());
}

TEST_F(MCPServerTest, ToolCallsThatCannotRunAnswerTheirExactErrors) {
  // The order of the checks in callTool decides the message. Absent params do not decode, but null
  // params do and leave the name empty, so they get "Unknown tool". Tool names match exactly,
  // hence "Status" fails although keys match in any case. The action is looked at only once the
  // name is known and the arguments are absent, null or an object.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid parameters"},
      {R"(,"params":"status")", "Invalid parameters"},
      {R"(,"params":{"name":5})", "Invalid parameters"},
      {R"(,"params":{"name":"status","arguments":[1]})", "Invalid parameters"},
      {R"(,"params":{"name":"status","arguments":"x"})", "Invalid parameters"},
      {R"(,"params":null)", "Unknown tool"},
      {R"(,"params":{"name":"Status"})", "Unknown tool"},
      {R"(,"params":{"name":"presence"})", "Unknown tool"},
      {R"(,"params":{"name":"call_action","arguments":{"call_id":"c1","action":"accept"}})",
       "Unsupported call action"},
      {R"(,"params":{"name":"call_action","arguments":{"call_id":"c1"}})", "Unsupported call action"},
      {R"(,"params":{"name":"call_action","arguments":{"call_id":"c1","action":["hangup"]}})",
       "Unsupported call action"},
  };
  std::vector<std::string> lines;
  for (const auto& [params, message] : cases) {
    lines.push_back(R"({"jsonrpc":"2.0","id":7,"method":"tools/call")" + params + "}");
  }
  svc_.clearRequests();
  auto answers = afterInitialize(lines);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The id is 7 throughout, so answers are matched to cases by position; the server answers
    // lines in the order it reads them.
    EXPECT_EQ(json::write(answers[i]), R"({"error":{"code":-32602,"message":")" + cases[i].second +
                                           R"("},"id":7,"jsonrpc":"2.0"})")
        << cases[i].first;
  }
  // The refused call_action cases must not reach the service, so the refusal has to come before
  // the operation is run.
  EXPECT_EQ(svc_.requestCount("POST", "/v1/calls/c1/actions"), 0u);

  // An allowed action goes on to the operation, whose own failure is a result.
  auto hangup = afterInitialize(
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"call_action","arguments":{"call_id":"c1","action":"hangup"}}})"});
  ASSERT_EQ(hangup.size(), 1u);
  EXPECT_EQ(hangup[0].find("error"), nullptr);
  // This is a second server run on the same service, and the count was 0 before it, so the one
  // request is the hangup.
  EXPECT_EQ(svc_.requestCount("POST", "/v1/calls/c1/actions"), 1u);
}

TEST_F(MCPServerTest, LinesThatAreNoRequestGetTheParseError) {
  const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // Blank lines are not skipped, and a batch array gets one error for the whole line. The last
  // entry has no id and is still answered: its method does not decode, and that is found before
  // the line can count as a notification. The id is null even where the line carried one.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[]",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      "1",
      R"("ping")",
      "{",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","method":["ping"]})",
  };
  Run r = serve(bad);
  ASSERT_TRUE(r.status.ok());
  // One answer per bad line also shows that a parse error does not end the session.
  ASSERT_EQ(r.lines.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(r.lines[i], kParseError) << bad[i];
}

TEST_F(MCPServerTest, IdsComeBackVerbatimAndNotificationsGetNothing) {
  // Each pair is the id as sent and as expected back. Numbers keep their spelling, so 1.50 does
  // not become 1.5 and 23 digits lose none. The array shows the one change allowed: white space
  // between tokens is dropped.
  const std::pair<std::string, std::string> ids[] = {
      {R"("a")", R"("a")"},
      {"null", "null"},
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"1e3", "1e3"},
      {"12345678901234567890123", "12345678901234567890123"},
      {R"("caf\u00e9 \"x\"")", R"("caf\u00e9 \"x\"")"},
      {R"([1, {"b" : 2}])", R"([1,{"b":2}])"},
      {"true", "true"},
  };
  // These four lines get no answer. A bare null decodes to a request with no members, hence
  // without an id. That differs from "id":null in the list above, where the id is present and is
  // answered.
  std::vector<std::string> lines = {
      "null",
      R"({"jsonrpc":"2.0","method":"no/such/method"})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
  };
  for (const auto& [id, _] : ids) lines.push_back(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}");
  // Keys match in any case, as lenient decoders read them.
  lines.push_back(R"({"JSONRPC":"2.0","ID":"upper","Method":"ping"})");
  Run r = serve(lines);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.lines.size(), std::size(ids) + 1);
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    // The silent lines leave no gap in the output, so line i answers id i directly.
    EXPECT_EQ(r.lines[i], R"({"id":)" + ids[i].second + R"(,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_EQ(r.lines.back(), R"({"id":"upper","jsonrpc":"2.0","result":{}})");
}

TEST_F(MCPServerTest, FailedInitializeRefusesToolsAgainWithItsFixedMessage) {
  // Each failure hits a single request. The first initialize stops at the identity and never asks
  // for the guidelines, so the second failure is still waiting when the next initialize gets that
  // far.
  svc_.injectFailure({"GET", "/v1/me", 503, "unavailable", 1, false});
  svc_.injectFailure({"GET", "/v1/employee-guidelines", 500, "broken", 1, false});
  Run r = serve({
      kInitialize,                                            // identity fails
      kInitialize,                                            // guidelines fail
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",    // still refused
      kInitialize,                                            // works
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
  });
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0],
            R"({"error":{"code":-32000,"message":"Authenticated employee identity refresh failed"},"id":0,"jsonrpc":"2.0"})");
  EXPECT_EQ(r.lines[1],
            R"({"error":{"code":-32000,"message":"Employee guidelines could not be retrieved and verified"},"id":0,"jsonrpc":"2.0"})");
  EXPECT_EQ(r.lines[2], R"({"error":{"code":-32000,"message":"Initialize first"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_NE(r.lines[4].find(R"("tools":[)"), std::string::npos);
}

TEST_F(MCPServerTest, LoggingLevelsAreTheEightNames) {
  std::vector<std::string> lines;
  for (const char* level : {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"}) {
    lines.push_back(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":")" +
                    std::string(level) + "\"}}");
  }
  for (const char* bad : {R"({"level":"WARNING"})", R"({"level":"trace"})", R"({"level":3})", R"("info")"}) {
    lines.push_back(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":)" + std::string(bad) + "}");
  }
  lines.push_back(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel"})");
  auto answers = afterInitialize(lines);
  // Eight valid names, four bad params and one request without params make 13.
  ASSERT_EQ(answers.size(), 13u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(json::write(answers[i]), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  for (std::size_t i = 8; i < answers.size(); ++i) {
    EXPECT_EQ(str(*answers[i].find("error"), "message"), "Initialize first and provide a valid logging level");
  }
}

TEST_F(MCPServerTest, LineLimitCountsTheLineEnd) {
  // The object itself stays valid at any padding, so length is the only thing that can make these
  // lines fail.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // White space after the object pads a line to any length.
  auto padded = [&](std::size_t withLineEnd) { return ping + std::string(withLineEnd - 1 - ping.size(), ' '); };
  // The limit is 2097152 bytes. The first line is 2097151 bytes and gets an LF, which fills it
  // exactly. The second is one byte shorter but ends in CR and LF, so the CR counts towards the
  // limit although it is removed afterwards.
  Run fits = serve({padded(kMCPLineLimit), padded(kMCPLineLimit - 1) + "\r"});
  ASSERT_TRUE(fits.status.ok()) << fits.status.error().message();
  EXPECT_EQ(fits.lines.size(), 2u);

  Run over = serve({ping, padded(kMCPLineLimit + 1), ping});
  ASSERT_FALSE(over.status.ok());
  // One byte more than the limit ends the whole server with an error; the line is not skipped, so
  // the last ping is never read.
  EXPECT_TRUE(over.status.error().is(kErrMCPLineTooLong));
  EXPECT_EQ(over.lines.size(), 1u) << "lines before it are answered, none after";

  // The last line without its line end has the same room.
  for (auto [size, ok] : {std::pair{kMCPLineLimit - 1, true}, std::pair{kMCPLineLimit, false}}) {
    // The size is used as it is here, because no LF follows: 2097151 bytes pass and 2097152 do
    // not.
    std::istringstream in(ping + std::string(size - ping.size(), ' '));
    std::ostringstream out;
    Status st = serveMCP(client(), dir(), in, out);
    EXPECT_EQ(st.ok(), ok) << size;
    EXPECT_EQ(out.str().empty(), !ok) << size;
  }
}

// The running server with input fed line by line: presence and the update
// monitor on ticks the test hands in.
class MCPServerLoopTest : public MCPServerTest {
 protected:
  void start() {
    // Both pointers are set before the thread starts. With them the server uses these queues
    // instead of its 30 and 60 second tickers, so nothing happens on a timer.
    options_.updateTicks = &updateTicks_;
    options_.presenceTicks = &presenceTicks_;
    thread_ = std::thread([this] {
      // status_ is a plain member written by this thread, so it may be read only after the join in
      // stop(). done_ is atomic because a test reads it while the server may still be running.
      status_ = serveMCP(client(), dir(), in_, out_, options_);
      done_ = true;
    });
  }
  // Sends one request and waits for the answer that makes n lines.
  std::vector<std::string> request(const std::string& line, std::size_t n) {
    input_.push(line + "\n");
    // n counts every line since the start, notices included, and the returned vector holds them
    // all, so each further request has to pass a larger n.
    return output_.waitForLines(n);
  }
  // May be called twice: a test calls it to check the status, and the destructor calls it again,
  // when the thread is no longer joinable.
  Status stop() {
    input_.close();
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  // Also runs when an ASSERT has left the test early. The thread uses the members below, so it
  // must be joined before they are destroyed, and destroying a joinable std::thread would end the
  // program.
  ~MCPServerLoopTest() override { (void)stop(); }

  FedInput input_;
  WatchedOutput output_;
  // The streams take pointers to the two buffers, which are declared first and therefore
  // constructed first and destroyed last.
  std::istream in_{&input_};
  std::ostream out_{&output_};
  CountedTicks updateTicks_;
  CountedTicks presenceTicks_;
  MCPServerOptions options_;
  std::thread thread_;
  Status status_;
  std::atomic<bool> done_{false};
};

TEST_F(MCPServerLoopTest, PresenceIsPostedAtOnceAndOnEveryTick) {
  start();
  // The presence thread posts before it asks for its first tick, so the first request for one
  // means the first post is finished.
  ASSERT_TRUE(presenceTicks_.waitAsked(1));
  EXPECT_EQ(svc_.requestCount("POST", "/v1/presence"), 1u) << "before any host request";
  presenceTicks_.push();
  ASSERT_TRUE(presenceTicks_.waitAsked(2));
  EXPECT_EQ(svc_.requestCount("POST", "/v1/presence"), 2u);
  EXPECT_TRUE(stop().ok());
}

TEST_F(MCPServerLoopTest, ALaterFailedInitializeUndoesTheEarlierSuccess) {
  start();
  request(kInitialize, 1);
  request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 2);
  // The first initialize has already been answered, so this failure can only hit the second one.
  svc_.injectFailure({"GET", "/v1/me", 401, "unauthorized", 1, false});
  request(kInitialize, 3);
  std::vector<std::string> lines = request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(R"("tools":[)"), std::string::npos);
  EXPECT_NE(lines[2].find("Authenticated employee identity refresh failed"), std::string::npos);
  EXPECT_EQ(lines[3], R"({"error":{"code":-32000,"message":"Initialize first"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_TRUE(stop().ok());
}

TEST_F(MCPServerLoopTest, UpdateNoticesFollowTheLogLevelAndComeOncePerVersion) {
  svc_.setLatestVersion("99.0.0");
  start();
  request(kInitialize, 1);
  ASSERT_TRUE(updateTicks_.waitAsked(1)) << "the monitor starts with the first initialize";
  // "warning" is level 3, above the notice level 2, which closes the monitor's gate.
  request(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"warning"}})", 2);

  // Closed gate: the version is checked but kept for later.
  updateTicks_.push();
  ASSERT_TRUE(updateTicks_.waitAsked(2));
  // Two answers and no notice.
  EXPECT_EQ(output_.lines().size(), 2u);
  // The manifest was fetched although the gate was closed, and only by this tick: setup and
  // initialize did not ask for it.
  EXPECT_EQ(svc_.requestCount("GET", "/downloads/manifest.json"), 1u);

  request(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"notice"}})", 3);
  updateTicks_.push();
  std::vector<std::string> lines = output_.waitForLines(4);
  ASSERT_EQ(lines.size(), 4u);
  json::Value notice = parsedLine(lines[3]);
  EXPECT_EQ(str(notice, "method"), "notifications/message");
  EXPECT_EQ(notice.find("id"), nullptr);
  const json::Value& params = *notice.find("params");
  EXPECT_EQ(str(params, "level"), "notice");
  EXPECT_EQ(str(params, "logger"), "agent-quorvel-updates");
  EXPECT_EQ(str(*params.find("data"), "latest_version"), "99.0.0");
  EXPECT_TRUE(params.find("data")->find("notify_agent")->asBool());
  EXPECT_EQ(lines[3].rfind(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":{)", 0), 0u);

  // Announced once: the next tick stays quiet, and a second initialize
  // starts no second monitor.
  updateTicks_.push();
  // Request 1 came before any tick and this was the third, so request 4 means it has been handled.
  ASSERT_TRUE(updateTicks_.waitAsked(4));
  request(kInitialize, 5);
  updateTicks_.push();
  ASSERT_TRUE(updateTicks_.waitAsked(5));
  // Four answers, two to initialize and two to setLevel, plus the single notice.
  EXPECT_EQ(output_.lines().size(), 5u);
  EXPECT_TRUE(stop().ok());
}

TEST_F(MCPServerLoopTest, EndOfInputWaitsForTheCheckInProgress) {
  svc_.setLatestVersion("99.0.0");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // The manifest answer is held back until the test lets it go.
  svc_.rewriteAnswers("GET", "/downloads/manifest.json", [&](json::Value&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // Runs while the service is answering. The wait has a limit, so a test that fails before the
    // release does not block the service for good.
    cv.wait_for(lock, kPatience, [&] { return released; });
  });
  start();
  request(kInitialize, 1);
  ASSERT_TRUE(updateTicks_.waitAsked(1));
  updateTicks_.push();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The input may be closed only once the check is known to be under way; otherwise the server
    // could stop before the monitor took the tick.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  input_.close();
  // Not finished while the check is held (a slow machine can only make this
  // pass for the wrong reason, never fail).
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done_.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stop().ok());
  EXPECT_TRUE(done_.load());
  // The stored result proves that the check ran to its end although the server was told to stop in
  // the middle of it.
  EXPECT_EQ(cachedClientUpdate(client(), dir()).latestVersion, "99.0.0") << "the check was completed";
}

}  // namespace
}  // namespace aq
