// Crash safety of the self-test and of token usage: a process killed while
// the service holds its request, then the work run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/bridges/ledger_files.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/token_usage.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/local_service.h"
#include "testing/run_program.h"
#include "testing/scratch.h"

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
  Hold(std::string path, int nth) : path_(std::move(path)), nth_(nth) {}
  bool pass(const std::string& path) {
    if (path != path_) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (++seen_ != nth_) return true;
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return false;
  }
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
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool arrived_ = false;
  bool released_ = false;
};

class SelfTestCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *profileDir("default");
    auto p = setup(dir_, svc_.url(), svc_.createInvitation());
    ASSERT_TRUE(p.ok()) << p.error().message();
    client_.emplace(*Client::make(*p));
  }
  void TearDown() override { svc_.setSelftestGate(nullptr); }

  ProgramOptions options() const {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home_.path();
    return o;
  }
  std::string state() const {
    auto r = json::parse(*platform::readFile(selfTestPath(dir_)));
    return r->find("state")->asString();
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  LocalService svc_;
  std::string dir_;
  std::optional<Client> client_;
};

TEST_F(SelfTestCrashTest, KilledCompleteSendsTheSameReplyAgainAndPassesOnce) {
  SelfTestOutcome begun = beginSelfTest(*client_, dir_, "manual");
  ASSERT_FALSE(begun.error) << begun.error->message();
  ASSERT_TRUE(begun.view.RunModel);
  const std::string completePath = "/v1/agent-self-tests/" + begun.view.TestID + "/complete";
  Hold hold(completePath, 1);
  svc_.setSelftestGate([&](const std::string&, const std::string& path) { return hold.pass(path); });

  std::string replyFile = home_.sub("reply.txt");
  testing::writeFileOrDie(replyFile, "The model answered.\n");
  const std::vector<std::string> words = {"self-test", "complete", "--reply-file", replyFile};
  auto first = testing::startProgram(AQ_EXECUTABLE, words, options());
  ASSERT_TRUE(hold.waitArrived());
  // The reply is recorded before it is sent.
  EXPECT_EQ(state(), "reply");
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  hold.release();
  ProgramResult killed = first.wait();
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(state(), "reply");

  ProgramResult again = testing::runProgram(AQ_EXECUTABLE, words, options());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find(R"("state":"passed")"), std::string::npos) << again.out;
  EXPECT_EQ(state(), "passed");

  std::vector<std::string> sent;
  for (const auto& r : svc_.lastRequests()) {
    if (r.path == completePath) sent.push_back(json::parse(r.body)->find("reply")->asString());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"The model answered.\n", "The model answered.\n"}));
  const json::Value snapshot = svc_.selftestState();
  const json::Value& tests = *snapshot.find("self_tests");
  ASSERT_EQ(tests.items().size(), 1u);
  EXPECT_EQ(*tests.items()[0].find("confirmations")->asInt64(), 1);
}

TEST_F(SelfTestCrashTest, KilledFlushIsDeliveredAgainAndCountedOncePerUsageID) {
  std::string ledger = dir_ + "/codex-ledger";
  std::string pending = ledger + "/" + kPendingTokenUsageFile;
  CodexUsageRecorder rec(pending, "message-1");
  for (int i = 0; i < 3; ++i) rec.record(100 + i, 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(rec.error().has_value());

  Hold hold("/v1/agents/me/token-usage", 2);
  svc_.setSelftestGate([&](const std::string&, const std::string& path) { return hold.pass(path); });
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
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
  EXPECT_TRUE(WIFSIGNALED(status));
  hold.release();
  svc_.setSelftestGate(nullptr);
  EXPECT_TRUE(platform::isRegularFile(pending));

  Status flushed = flushTokenUsage(*client_, ledger);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  EXPECT_FALSE(platform::isRegularFile(pending));
  const json::Value snapshot = svc_.selftestState();
  const json::Value& usage = *snapshot.find("token_usage");
  ASSERT_EQ(usage.items().size(), 3u);
  EXPECT_EQ(*usage.items()[0].find("posts")->asInt64(), 2);
  EXPECT_EQ(*usage.items()[1].find("posts")->asInt64(), 1);
  EXPECT_EQ(*usage.items()[2].find("posts")->asInt64(), 1);
  const std::string key = codexMessageKey("message-1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(usage.items()[i].find("usage_id")->asString(), "codex-" + key + "-" + std::to_string(i + 1));
  }
  // The weekly answer counts each record once.
  auto week = currentWeeklyUsage(*client_);
  ASSERT_TRUE(week.ok()) << week.error().message();
  EXPECT_EQ(*week->used, 100 + 101 + 102 + 30);
}

}  // namespace
}  // namespace aq
