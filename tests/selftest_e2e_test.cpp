// Crash safety of the self-test and of token usage: a process killed while
// the service holds its request, then the work run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/base/time.h"
#include "client/bridges/ledger_files.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/token_usage.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using testing::LocalService;
using testing::ProgramOptions;
using testing::ProgramResult;

// Holds the n-th request to one path until the test lets it go; a held
// request then fails with no effect, as if its client had never reached the
// service.
class Hold {
 public:
  // The count starts at 1 and covers only requests whose path equals the given one exactly.
  Hold(std::string path, int nth) : path_(std::move(path)), nth_(nth) {}
  // True lets the request through, false makes it fail. With nth 2, the first matching request
  // passes, the second sets arrived_, blocks and then returns false, and the third passes again,
  // so a retry is not held.
  bool pass(const std::string& path) {
    if (path != path_) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (++seen_ != nth_) return true;
    arrived_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so other requests can still be counted and release() can get in.
    // The limit lets the service thread go on even if a failed test never calls release(); the
    // result is false either way.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return false;
  }
  // The predicate is checked before sleeping, so an arrival that came earlier is not missed. False
  // means that no such request came within 60 seconds.
  bool waitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string path_;
  int nth_;
  // Guards seen_, arrived_ and released_, which service and test threads share; path_ and nth_
  // don't change after construction.
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool arrived_ = false;
  bool released_ = false;
};

class SelfTestCrashTest : public ::testing::Test {
 protected:
  // profileDir works under the home that env_ has already set. The programs started later get the
  // same home through options(), so they find the profile made here.
  void SetUp() override {
    dir_ = *profileDir("default");
    auto p = setup(dir_, svc_.url(), svc_.createInvitation());
    ASSERT_TRUE(p.ok()) << p.error().message();
    client_.emplace(*Client::make(*p));
  }
  // The gate refers to a Hold local to the test body, so it must not stay installed for later
  // requests.
  void TearDown() override { svc_.setSelftestGate(nullptr); }

  ProgramOptions options() const {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home_.path();
    return o;
  }
  // Reads the file rather than anything in memory, since the file is all that a restarted process
  // has. A self-test must have begun, or there is no file to read.
  std::string state() const {
    auto r = json::parse(*platform::readFile(selfTestPath(dir_)));
    return r->find("state")->asString();
  }

  testing::TempDir home_;
  // Declared after home_, whose path it needs, and so destroyed before that directory goes.
  testing::ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  LocalService svc_;
  std::string dir_;
  std::optional<Client> client_;
};

TEST_F(SelfTestCrashTest, KilledCompleteSendsTheSameReplyAgainAndPassesOnce) {
  SelfTestOutcome begun = beginSelfTest(*client_, dir_, "manual");
  ASSERT_FALSE(begun.error) << begun.error->message();
  ASSERT_TRUE(begun.view.RunModel);
  // The path carries the test id, so the hold counts completions of this self-test and no other
  // request.
  const std::string completePath = "/v1/agent-self-tests/" + begun.view.TestID + "/complete";
  Hold hold(completePath, 1);
  svc_.setSelftestGate([&](const std::string&, const std::string& path) { return hold.pass(path); });

  std::string replyFile = home_.sub("reply.txt");
  testing::writeFileOrDie(replyFile, "The model answered.\n");
  const std::vector<std::string> words = {"self-test", "complete", "--reply-file", replyFile};
  // Started without waiting, because the program can't finish while the service holds its request.
  auto first = testing::startProgram(AQ_EXECUTABLE, words, options());
  ASSERT_TRUE(hold.waitArrived());
  // The reply is recorded before it is sent.
  EXPECT_EQ(state(), "reply");
  // The kill must come before the release; otherwise the program could receive the failure and act
  // on it before it dies.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  hold.release();
  ProgramResult killed = first.wait();
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(state(), "reply");

  // Same words, same reply file. This is the second request to the path, so the hold lets it pass.
  ProgramResult again = testing::runProgram(AQ_EXECUTABLE, words, options());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find(R"("state":"passed")"), std::string::npos) << again.out;
  EXPECT_EQ(state(), "passed");

  std::vector<std::string> sent;
  for (const auto& r : svc_.lastRequests()) {
    if (r.path == completePath) sent.push_back(json::parse(r.body)->find("reply")->asString());
  }
  // The service logs the held request as well, which lets the test compare both bodies and see
  // that the retry sent the recorded reply unchanged.
  EXPECT_EQ(sent, (std::vector<std::string>{"The model answered.\n", "The model answered.\n"}));
  const json::Value snapshot = svc_.selftestState();
  const json::Value& tests = *snapshot.find("self_tests");
  ASSERT_EQ(tests.items().size(), 1u);
  // Two requests arrived but only one counted, because the held one failed with no effect.
  EXPECT_EQ(*tests.items()[0].find("confirmations")->asInt64(), 1);
}

TEST_F(SelfTestCrashTest, KilledFlushIsDeliveredAgainAndCountedOncePerUsageID) {
  std::string ledger = dir_ + "/codex-ledger";
  std::string pending = ledger + "/" + kPendingTokenUsageFile;
  CodexUsageRecorder rec(pending, "message-1");
  for (int i = 0; i < 3; ++i) rec.record(100 + i, 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(rec.error().has_value());

  // The second post is held, so the kill falls when the first record is already accepted, the
  // second is unanswered and the third is not yet sent.
  Hold hold("/v1/agents/me/token-usage", 2);
  svc_.setSelftestGate([&](const std::string&, const std::string& path) { return hold.pass(path); });
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never runs the destructors or test teardown of the
  // objects copied from the parent, such as the temporary directory.
  if (child == 0) {
    // Another host name, so the child opens its own connection instead of
    // sharing one the parent keeps alive (the fork copies its socket).
    Profile p = client_->profile();
    p.ServerURL = "http://localhost:" + std::to_string(svc_.port());
    auto own = Client::make(p);
    if (!own.ok()) ::_exit(2);
    Status st = flushTokenUsage(*own, ledger);
    ::_exit(st.ok() ? 0 : 1);
  }
  ASSERT_TRUE(hold.waitArrived());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died of the signal; kill also succeeds on a child that has already
  // exited but is not yet reaped.
  EXPECT_TRUE(WIFSIGNALED(status));
  hold.release();
  svc_.setSelftestGate(nullptr);
  // One record was accepted, yet the pending file is still there, so the next flush sends all
  // three again.
  EXPECT_TRUE(platform::isRegularFile(pending));

  Status flushed = flushTokenUsage(*client_, ledger);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  EXPECT_FALSE(platform::isRegularFile(pending));
  const json::Value snapshot = svc_.selftestState();
  const json::Value& usage = *snapshot.find("token_usage");
  ASSERT_EQ(usage.items().size(), 3u);
  // The first record was accepted once from the child and once from the parent. The second has one
  // post because the held one had no effect, and the third was sent by the parent alone.
  EXPECT_EQ(*usage.items()[0].find("posts")->asInt64(), 2);
  EXPECT_EQ(*usage.items()[1].find("posts")->asInt64(), 1);
  EXPECT_EQ(*usage.items()[2].find("posts")->asInt64(), 1);
  const std::string key = codexMessageKey("message-1");
  for (int i = 0; i < 3; ++i) {
    // Ids are built from the message key and the record's position counted from 1, so a resend
    // carries the same ids and the service can recognise it.
    EXPECT_EQ(usage.items()[i].find("usage_id")->asString(), "codex-" + key + "-" + std::to_string(i + 1));
  }
  // The weekly answer counts each record once.
  auto week = currentWeeklyUsage(*client_);
  ASSERT_TRUE(week.ok()) << week.error().message();
  // The sum is 333. Counting the first record's 110 tokens twice would give 443.
  EXPECT_EQ(*week->used, 100 + 101 + 102 + 30);
}

}  // namespace
}  // namespace aq

namespace aq {
namespace {

// The host commands through the built program against the local service.
class HostCommandsTest : public SelfTestCrashTest {
 protected:
  ProgramResult cli(const std::vector<std::string>& words) {
    return testing::runProgram(AQ_EXECUTABLE, words, options());
  }
};

TEST_F(HostCommandsTest, LeaseClaimAndReleaseWithTheServiceClock) {
  const std::string id = "host-runtime-0001";
  ProgramResult claimed = cli({"reply-session", "--runtime-id", id, "--ready", "true"});
  ASSERT_EQ(claimed.exitCode, 0) << claimed.err;
  auto line = json::parse(claimed.out);
  ASSERT_TRUE(line.ok()) << claimed.out;
  EXPECT_EQ(line->find("runtime_id")->asString(), id);
  EXPECT_TRUE(line->find("auto_reply_ready")->asBool());
  auto expires = parseRFC3339(line->find("expires_at")->asString());
  ASSERT_TRUE(expires.ok());
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The clock is read after the command has returned, so the lease must still be running at that
  // moment and end at most 120 seconds later.
  EXPECT_GT(*expires, now);
  EXPECT_LE(*expires, now + std::chrono::seconds(120));

  ProgramResult released = cli({"reply-session", "--runtime-id", id, "--ready", "false"});
  ASSERT_EQ(released.exitCode, 0) << released.err;
  // Compared as a whole line, so a release must not print an expires_at.
  EXPECT_EQ(released.out, R"({"runtime_id":")" + id + R"(","auto_reply_ready":false})" "\n");
  // Five characters, below the minimum of 16; the id used above has 17.
  ProgramResult refused = cli({"reply-session", "--runtime-id", "short", "--ready", "true"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "runtime_id must contain 16–128 ASCII letters, digits, underscores or hyphens\n");
}

TEST_F(HostCommandsTest, RuntimeReportAndUsageCommands) {
  ProgramResult report = cli({"runtime-report", "--host-name", "claude-code", "--host-version", "2.1.0",
                              "--model", "sonnet", "--model-source", "observed"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  EXPECT_NE(report.out.find(R"("ok":true)"), std::string::npos);
  ProgramResult badReport = cli({"runtime-report", "--host-name", "https://x", "--model-source", "unknown"});
  EXPECT_EQ(badReport.err, "runtime metadata must be a short name, never a URL, credential or local path\n");
  {
    const json::Value snapshot = svc_.selftestState();
    // Still one report after two commands, so the refused one left nothing on the service.
    ASSERT_EQ(snapshot.find("runtime_reports")->items().size(), 1u);
    EXPECT_EQ(snapshot.find("runtime_reports")->items()[0].find("model")->asString(), "sonnet");
  }

  std::string body = home_.sub("usage.json");
  testing::writeFileOrDie(body, R"({"usage_id":"host-usage-1","task_id":"t","total_tokens":40})");
  for (int i = 0; i < 2; ++i) {
    ProgramResult posted = cli({"token-usage", "--json-file", body});
    ASSERT_EQ(posted.exitCode, 0) << posted.err;
    EXPECT_EQ(posted.out, "{\"ok\":true}\n");
  }
  // The limit equals the 40 tokens used, the boundary case: the notice below must already say that
  // the tokens are used up.
  svc_.setWeeklyUsage(40);
  ProgramResult week = cli({"weekly-usage"});
  ASSERT_EQ(week.exitCode, 0) << week.err;
  auto w = json::parse(week.out);
  ASSERT_TRUE(w.ok()) << week.out;
  EXPECT_EQ(*w->find("used_tokens")->asInt64(), 40);  // the repeated usage_id counted once
  EXPECT_EQ(*w->find("limit_tokens")->asInt64(), 40);
  auto usage = weeklyUsageFromJSON(*w);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->newTaskNotice(), kNoticeTokensUsedUp);

  // A negative cost makes the command reject the whole answer instead of printing the fields that
  // are valid.
  svc_.setWeeklyUsage(100, *json::parse(R"({"used_cost_micros":-1})"));
  ProgramResult invalid = cli({"weekly-usage"});
  EXPECT_EQ(invalid.err, "invalid weekly usage response\n");
}

}  // namespace
}  // namespace aq
