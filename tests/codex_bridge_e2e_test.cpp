// The built `codex-bridge` with the fake Codex against the local service: a
// human's message gets exactly one reply from exactly one Codex run, the
// auto-reply lease is claimed while the bridge serves and released when it
// ends, alone and under a supervisor's health file and test clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "client/base/clock.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/base/time.h"
#include "client/bridges/health_snapshot.h"
#include "client/platform/files.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;

using aq::testing::str;

// Waits up to a minute for the condition; true when it held.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class CodexBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.sub("workspace").c_str(), 0700);
    env_["AGENT_QUORVEL_HOME"] = tmp_.sub("home");
    for (const char* v : {"AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE", "AGENT_QUORVEL_SUPERVISOR_RUN_ID",
                          "AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"}) {
      env_[v] = std::nullopt;
    }
    testing::ProgramOptions opts;
    opts.env = env_;
    opts.env["AGENT_QUORVEL_INVITE"] = svc_.createInvitation();
    testing::ProgramResult r =
        testing::runProgram(AQ_EXECUTABLE, {"setup", "--server", svc_.url(), "--profile", "work"}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    agent_ = svc_.agentIds().back();
    conversation_ = svc_.agentConversationId(agent_);
    codex_.setControl(R"({"exec":{"outcome":"reply"}})");
  }

  testing::RunningProgram startBridge() {
    testing::ProgramOptions opts;
    opts.env = env_;
    opts.timeout = 120s;
    return testing::startProgram(AQ_EXECUTABLE,
                                 {"codex-bridge", "--profile", "work", "--workspace", tmp_.sub("workspace"),
                                  "--codex-path", testing::fakeCodexPath(), "--codex-home", codex_.path(),
                                  "--merge-window-ms", "0"},
                                 opts);
  }

  // The agent's auto-reply leases as the service holds them.
  std::vector<json::Value> leases() const {
    std::vector<json::Value> out;
    const json::Value state = svc_.selftestState();
    if (const json::Value* all = state.find("reply_leases")) {
      for (const auto& l : all->items()) {
        if (str(l, "agent_id") == agent_) out.push_back(l);
      }
    }
    return out;
  }
  bool leaseHeld() const {
    for (const auto& l : leases()) {
      if (l.find("ready")->asBool()) return true;
    }
    return false;
  }

  std::vector<json::Value> agentMessages() const {
    std::vector<json::Value> out;
    const json::Value all = svc_.messages(conversation_);
    for (const auto& m : all.items()) {
      if (str(m, "sender_id") == agent_) out.push_back(m);
    }
    return out;
  }

  // Codex runs other than the readiness probe and the private self-test.
  std::vector<json::Value> businessRuns() const {
    std::vector<json::Value> out;
    for (const auto& call : codex_.execCalls()) {
      const std::string args = json::write(*call.find("args"));
      if (args.find("model_reasoning_effort=\\\"low\\\"") != std::string::npos) continue;
      if (args.find("web_search=\\\"disabled\\\"") != std::string::npos) continue;
      out.push_back(call);
    }
    return out;
  }

  // One human message answered once, then an interrupt: the bridge's output.
  std::string serveOneMessage() {
    testing::RunningProgram bridge = startBridge();
    EXPECT_TRUE(eventually([&] { return leaseHeld(); })) << "the bridge never claimed its lease";
    const json::Value sent = svc_.postAsHuman(conversation_, "Please confirm you are there.");
    const std::string id = str(sent, "id");
    EXPECT_TRUE(eventually([&] { return !agentMessages().empty(); })) << "no reply";
    // A few more passes, which must not answer again.
    std::this_thread::sleep_for(5s);
    ::kill(bridge.pid(), SIGTERM);
    testing::ProgramResult r = bridge.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;

    std::vector<json::Value> replies = agentMessages();
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
      EXPECT_EQ(str(replies[0], "client_message_id"), "codex-reply:" + id);
      EXPECT_NE(json::write(replies[0]).find("fake reply to " + id), std::string::npos) << json::write(replies[0]);
    }
    EXPECT_EQ(businessRuns().size(), 1u);

    std::vector<json::Value> held = leases();
    EXPECT_FALSE(held.empty());
    for (const auto& l : held) EXPECT_FALSE(l.find("ready")->asBool()) << "released at the end";
    for (const char* status : {"initializing", "started", "replied"}) {
      EXPECT_NE(r.out.find(std::string("\"status\":\"") + status + "\""), std::string::npos) << status << r.out;
    }
    return r.out;
  }

  testing::LocalService svc_;
  testing::TempDir tmp_;
  testing::FakeCodexHome codex_{tmp_.sub("codex-home")};
  std::map<std::string, std::optional<std::string>> env_;
  std::string agent_;
  std::string conversation_;
};

TEST_F(CodexBridgeE2E, AnswersAHumanOnceAndReleasesTheLease) { serveOneMessage(); }

TEST_F(CodexBridgeE2E, SupervisedBridgeFollowsTheTestClockAndEndsStopped) {
  const std::string health = tmp_.sub("health.json");
  env_["AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE"] = health;
  env_["AGENT_QUORVEL_SUPERVISOR_RUN_ID"] = "run-0123456789abcdef";
  const TimePoint started = systemClock().now();
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  env_["AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"] = std::to_string(epoch) + ":5";
  serveOneMessage();

  Result<std::string> text = platform::readFile(health);
  ASSERT_TRUE(text.ok()) << text.error().message();
  bridges::BridgeHealthSnapshot s;
  ASSERT_TRUE(json::decode(text.value(), s, json::kStrict).ok()) << text.value();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.Code, "");
  EXPECT_EQ(s.RunID, "run-0123456789abcdef");
  // The run took at least five real seconds, which the test clock makes
  // twenty-five.
  const TimePoint now = systemClock().now();
  EXPECT_GT(s.UpdatedAt, now + 12s) << "the bridge kept real time";
  EXPECT_FALSE(isZeroTime(s.ReceivedAt));
}

}  // namespace
}  // namespace aq
