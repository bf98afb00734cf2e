/*
 * Checks the weekly answer and its notices on literal JSON, and runs the recorder, the flush and
 * the commands against a local test server and a scratch directory. The fixture's server counts
 * usage posts and can refuse a chosen one, so a test can break a flush midway and read from the
 * received requests what was sent again. The flush tests with good data let the real recorder
 * write the pending file, so both sides must agree on its form.
 */
#include "client/bridges/token_usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "client/base/failure_codes.h"
#include "client/bridges/ledger_files.h"
#include "client/platform/files.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

// A valid week shared by the table cases, so that a refusal there comes from the members under
// test.
const char* const kTimes = R"("week_start":"2026-03-02T00:00:00Z","resets_at":"2026-03-09T00:00:00Z")";

// The comma is added only when there are members, since a leading one would not be valid JSON.
json::Value answer(const std::string& members) {
  return *json::parse("{" + members + (members.empty() ? "" : ",") + kTimes + "}");
}

TEST(WeeklyUsageTest, AnswerChecks) {
  struct Case {
    std::string members;
    bool valid;
  };
  // A limit of 0 and an unknown member are both accepted. The cost rows build up step by step: 5
  // used alone fails, 5 with a limit of 9 still fails, and adding an unpriced count of 0 makes the
  // set complete.
  const Case cases[] = {
      {R"("used_tokens":1,"limit_tokens":10)", true},
      {R"("used_tokens":0,"limit_tokens":0,"unknown":{"x":1})", true},
      {R"("limit_tokens":10)", false},
      {R"("used_tokens":1,"limit_tokens":-1)", false},
      {R"("used_tokens":-1,"limit_tokens":1)", false},
      {R"("used_tokens":1.5,"limit_tokens":10)", false},
      {R"("used_tokens":"1","limit_tokens":10)", false},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":5)", false},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":5,"limit_cost_micros":9)", false},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":5,"limit_cost_micros":9,"unpriced_count":0)", true},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":5,"limit_cost_micros":9,"unpriced_count":0,"blocking_unpriced_count":-1)", false},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":5,"limit_cost_micros":9,"unpriced_count":0.5)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = weeklyUsageFromJSON(answer(c.members));
    EXPECT_EQ(r.ok(), c.valid);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid weekly usage response");
    }
  }
  // The reset equals the start, so the week has no length.
  auto same = weeklyUsageFromJSON(*json::parse(
      R"({"used_tokens":1,"limit_tokens":1,"week_start":"2026-03-02T00:00:00Z","resets_at":"2026-03-02T00:00:00Z"})"));
  EXPECT_FALSE(same.ok());
  // Without week_start the start stays at the zero time, which must be refused even though the
  // reset lies after it.
  auto noStart = weeklyUsageFromJSON(*json::parse(R"({"used_tokens":1,"limit_tokens":1,"resets_at":"2026-03-02T00:00:00Z"})"));
  EXPECT_FALSE(noStart.ok());
}

TEST(WeeklyUsageTest, Notices) {
  struct Case {
    std::string members;
    std::string notice;
  };
  // Limits of 0 switch their check off: 100 tokens used, or a cost of 50 with 3 unpriced, give no
  // notice. The last two rows differ in the blocking count: present at 0 it overrules 5 unpriced,
  // and when absent 1 unpriced is enough to stop the task.
  const Case cases[] = {
      {R"("used_tokens":100,"limit_tokens":0)", ""},
      {R"("used_tokens":10,"limit_tokens":10,"used_cost_micros":0,"limit_cost_micros":9,"unpriced_count":0)",
       "本周 Token 额度已用完，任务尚未执行。请在额度重置或上调后重新发送任务。"},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":50,"limit_cost_micros":0,"unpriced_count":3)", ""},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":9,"limit_cost_micros":9,"unpriced_count":0)",
       "本周费用预算已用完，任务尚未执行。请在预算重置或上调后重新发送任务。"},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":1,"limit_cost_micros":9,"unpriced_count":5,"blocking_unpriced_count":0)", ""},
      {R"("used_tokens":1,"limit_tokens":10,"used_cost_micros":1,"limit_cost_micros":9,"unpriced_count":1)",
       "本周有待定价的用量，暂时无法核对剩余预算。请联系管理员补全计价，之后重新发送任务。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = weeklyUsageFromJSON(answer(c.members));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->newTaskNotice(), c.notice);
  }
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.emplace(testing::agentClientFor(server_.url()));
    server_.on("POST", "/v1/agents/me/token-usage", [this](const ReceivedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      // The count is raised before the comparison and so starts at 1; a refuseAt_ of 0 therefore
      // refuses nothing. Since the count never goes back, a chosen post is refused once and its
      // resend goes through.
      if (++posts_ == refuseAt_) return Reply::json(503, R"({"error":{"code":"unavailable"}})");
      return Reply::json(200, ack_);
    });
  }

  // The first word serves both as the command and as part of the parsed arguments. out is replaced
  // on every call, failed ones included.
  Status command(const std::vector<std::string>& words, std::string& out) {
    auto args = parseArgs(words);
    EXPECT_TRUE(args.ok());
    std::ostringstream o;
    Status st = weeklyUsageCommand(*client_, words.at(0), *args, o);
    out = o.str();
    return st;
  }

  // Lists ids in the order the server received them, refused posts included, so resends show up as
  // repeats.
  std::vector<std::string> postedIDs() const {
    std::vector<std::string> ids;
    for (const auto& r : server_.requests()) {
      if (r.path == "/v1/agents/me/token-usage") ids.push_back(json::parse(r.body)->find("usage_id")->asString());
    }
    return ids;
  }

  TestServer server_;
  std::optional<Client> client_;
  TempDir dir_;
  std::mutex mu_;
  int posts_ = 0;
  int refuseAt_ = 0;
  std::string ack_ = R"({"ok":true})";
};

TEST_F(UsageTest, RecorderDetailsAndIdentifiers) {
  // A fixed time lets occurred_at be compared literally; the half second shows that the fraction
  // is kept.
  testing::ManualClock clock(*parseRFC3339("2026-03-03T04:05:06.5Z"));
  std::string ledger = dir_.sub("codex-ledger");
  std::string path = ledger + "/" + kPendingTokenUsageFile;
  CodexUsageRecorder rec(path, "message-7", clock);
  // With no cache write count the uncached input is unknown, so input_tokens must be left out, not
  // guessed as 6.
  rec.record(10, 5, 4, std::nullopt);
  // Both cache counts are known, so the uncached input is 10 - 4 - 3 = 3.
  rec.record(10, 1, 4, 3);
  // 6 + 6 exceeds the input of 10, so all input detail goes, while an output of 0 is a real count
  // and stays.
  rec.record(10, 0, 6, 6);
  ASSERT_FALSE(rec.error().has_value());
  ASSERT_EQ(rec.reports().size(), 3u);
  const std::string key = codexMessageKey("message-7");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(json::write(rec.reports()[0]),
            R"({"usage_id":"codex-)" + key + R"(-1","task_id":"message-7","total_tokens":15,"occurred_at":"2026-03-03T04:05:06.5Z","pricing_detail":{"cache_read_tokens":4,"output_tokens":5}})");
  EXPECT_EQ(json::write(*rec.reports()[1].find("pricing_detail")),
            R"({"input_tokens":3,"cache_read_tokens":4,"cache_write_tokens":3,"output_tokens":1})");
  EXPECT_EQ(json::write(*rec.reports()[2].find("pricing_detail")), R"({"output_tokens":0})");
  EXPECT_TRUE(rec.reports()[1].find("usage_id")->asString().ends_with("-2"));
  // The pending file holds the whole run.
  auto saved = readLedgerFile(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->items().size(), 3u);
}

TEST_F(UsageTest, InvalidTurnEndsRecording) {
  struct Case {
    std::optional<int64_t> input, output;
  };
  // In turn: a negative output, a missing input, a sum one past kMaxSafeInteger, and a negative
  // input.
  const Case cases[] = {{10, -1}, {std::nullopt, 5}, {kMaxSafeInteger, 1}, {-1, 1}};
  for (const auto& c : cases) {
    CodexUsageRecorder rec(dir_.sub("codex-ledger/p.json"), "m");
    rec.record(1, 1, std::nullopt, std::nullopt);
    rec.record(c.input, c.output, std::nullopt, std::nullopt);
    // A valid turn after the bad one must be ignored, so only the report from before it remains.
    rec.record(1, 1, std::nullopt, std::nullopt);
    ASSERT_TRUE(rec.error().has_value());
    EXPECT_EQ(rec.error()->message(), "Codex did not provide valid token usage for its completed turn");
    EXPECT_EQ(rec.reports().size(), 1u);
  }
}

TEST_F(UsageTest, FlushStopsAtTheFirstRefusalAndResendsFromTheFirst) {
  std::string ledger = dir_.sub("codex-ledger");
  CodexUsageRecorder rec(ledger + "/" + kPendingTokenUsageFile, "task");
  for (int i = 0; i < 3; ++i) rec.record(1, 1, std::nullopt, std::nullopt);
  // The first flush posts record 1, is refused at record 2 and never reaches record 3, which makes
  // two posts.
  refuseAt_ = 2;
  Status first = flushTokenUsage(*client_, ledger);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(postedIDs().size(), 2u);
  EXPECT_TRUE(platform::isRegularFile(ledger + "/" + kPendingTokenUsageFile));
  // The second flush sends all three again, making 2 + 3 = 5 posts; the third post repeats the id
  // of the first, although that record had been accepted.
  ASSERT_TRUE(flushTokenUsage(*client_, ledger).ok());
  auto ids = postedIDs();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[2], ids[0]);
  EXPECT_FALSE(platform::isRegularFile(ledger + "/" + kPendingTokenUsageFile));
  // Nothing pending: nothing sent.
  ASSERT_TRUE(flushTokenUsage(*client_, ledger).ok());
  EXPECT_EQ(postedIDs().size(), 5u);
}

TEST_F(UsageTest, DamagedPendingFileNeedsReconciliationAndIsLeftAlone) {
  std::string ledger = dir_.sub("codex-ledger");
  ASSERT_TRUE(platform::createDirectories(ledger).ok());
  std::string path = ledger + "/" + kPendingTokenUsageFile;
  // Three kinds of damage: JSON that is no list, a list whose items are no objects, and text that
  // is not JSON at all.
  for (std::string content : {std::string("{\"not\":\"a list\"}"), std::string("[1,2]"), std::string("[{")}) {
    testing::writeFileOrDie(path, content);
    Status st = flushTokenUsage(*client_, ledger);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Codex execution evidence requires reconciliation; state retained");
    EXPECT_EQ(failureCode(st.error()), "delivery_reconciliation_required");
    // The file must keep its exact bytes, because it is the evidence for the reconciliation.
    EXPECT_EQ(*platform::readFile(path), content);
  }
  ASSERT_TRUE(platform::removeFile(path).ok());
  // A directory in the file's place makes the read fail for a reason other than a missing file, so
  // it must not pass for nothing pending.
  ASSERT_TRUE(platform::createDirectories(path).ok());
  EXPECT_EQ(failureCode(flushTokenUsage(*client_, ledger).error()), "delivery_reconciliation_required");
  EXPECT_TRUE(postedIDs().empty());
}

TEST_F(UsageTest, Commands) {
  server_.on("GET", "/v1/agents/me/weekly-usage", [](const ReceivedRequest&) {
    // The extra member x must not reach the printed output, and no cost members may appear, since
    // the answer has none.
    return Reply::json(200, R"({"used_tokens":3,"limit_tokens":0,"week_start":"2026-03-02T00:00:00Z","resets_at":"2026-03-09T00:00:00Z","x":1})");
  });
  std::string out;
  ASSERT_TRUE(command({"weekly-usage", "--expected-user-id", "user-1", "--expected-org-id", "org-1"}, out).ok());
  EXPECT_EQ(out, R"({"used_tokens":3,"limit_tokens":0,"week_start":"2026-03-02T00:00:00Z","resets_at":"2026-03-09T00:00:00Z"})" "\n");

  // Starts the count afresh, so the check for no requests below covers the three refused commands.
  server_.clearRequests();
  // The first command gives only one of the two flags; the second gives both, but with another
  // organization.
  for (auto words : {std::vector<std::string>{"weekly-usage", "--expected-user-id", "user-1"},
                     std::vector<std::string>{"token-usage", "--expected-user-id", "user-1", "--expected-org-id", "org-2"}}) {
    Status st = command(words, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "usage reporting profile does not match the expected employee and organization");
  }
  Status noFile = command({"token-usage"}, out);
  EXPECT_EQ(noFile.error().message(), "token-usage requires --json-file PATH");
  EXPECT_TRUE(server_.requests().empty());

  std::string body = dir_.sub("usage.json");
  // The unknown member and the number 2.50 show that the body is passed on, not rebuilt from known
  // fields; 2.5 would be the same number but not the same text.
  testing::writeFileOrDie(body, R"({"usage_id":"u-1","total_tokens":12,"extra":{"kept":[1,2.50]}})");
  ASSERT_TRUE(command({"token-usage", "--json-file", body}, out).ok());
  EXPECT_EQ(out, "{\"ok\":true}\n");
  // The members go out with their values as written.
  EXPECT_EQ(server_.requests().back().body, R"({"extra":{"kept":[1,2.50]},"total_tokens":12,"usage_id":"u-1"})");

  // The server still answers 200, so only the acknowledgement in the body can make the command
  // fail.
  ack_ = R"({"ok":false})";
  EXPECT_EQ(command({"token-usage", "--json-file", body}, out).error().message(), "token usage acknowledgement missing");
  testing::writeFileOrDie(body, "[1]");
  EXPECT_EQ(command({"token-usage", "--json-file", body}, out).error().message(),
            "Codex execution evidence requires reconciliation; state retained");
  // A missing file named by the caller is an error and stays recognisable as not found, whereas
  // the flush takes a missing pending file as nothing to do.
  Status missing = command({"token-usage", "--json-file", dir_.sub("missing.json")}, out);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::isNotFound(missing.error()));
}

}  // namespace
}  // namespace aq
