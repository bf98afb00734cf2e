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
#include "client/bridges/bridge_messages.h"
#include "client/bridges/health_snapshot.h"
#include "client/platform/files.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/process_checks.h"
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
    return testing::startProgram(program_,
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
  std::vector<json::Value> businessRuns() const { return codex_.businessExecCalls(); }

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

  // A supervised bridge asked for the test clock five times as fast as real
  // time; what it last wrote to its health file.
  bridges::BridgeHealthSnapshot supervisedRunOnTheTestClock() {
    const std::string health = tmp_.sub("health.json");
    env_["AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE"] = health;
    env_["AGENT_QUORVEL_SUPERVISOR_RUN_ID"] = "run-0123456789abcdef";
    const TimePoint started = systemClock().now();
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    env_["AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"] = std::to_string(epoch) + ":5";
    serveOneMessage();

    bridges::BridgeHealthSnapshot s;
    Result<std::string> text = platform::readFile(health);
    EXPECT_TRUE(text.ok()) << text.error().message();
    if (text.ok()) {
      EXPECT_TRUE(json::decode(text.value(), s, json::kStrict).ok()) << text.value();
    }
    EXPECT_EQ(s.Phase, "stopped");
    EXPECT_EQ(s.Code, "");
    EXPECT_EQ(s.RunID, "run-0123456789abcdef");
    EXPECT_FALSE(isZeroTime(s.ReceivedAt));
    return s;
  }

  testing::LocalService svc_;
  testing::TempDir tmp_;
  testing::FakeCodexHome codex_{tmp_.sub("codex-home")};
  std::map<std::string, std::optional<std::string>> env_;
  // The bridge's program: the shipped one unless a test needs the clock seam.
  std::string program_ = AQ_EXECUTABLE;
  std::string agent_;
  std::string conversation_;
};

TEST_F(CodexBridgeE2E, AnswersAHumanOnceAndReleasesTheLease) { serveOneMessage(); }

TEST_F(CodexBridgeE2E, SupervisedBridgeFollowsTheTestClockAndEndsStopped) {
  program_ = AQ_TEST_EXECUTABLE;
  const bridges::BridgeHealthSnapshot s = supervisedRunOnTheTestClock();
  // The run took at least five real seconds, which the test clock makes
  // twenty-five.
  EXPECT_GT(s.UpdatedAt, systemClock().now() + 12s) << "the bridge kept real time";
}

// The clock seam is the test build's alone: the shipped program neither reads
// it nor carries its name.
TEST_F(CodexBridgeE2E, ShippedProgramKeepsRealTimeWhateverTheTestClockSays) {
  const bridges::BridgeHealthSnapshot s = supervisedRunOnTheTestClock();
  EXPECT_LT(s.UpdatedAt, systemClock().now() + 2s) << "the shipped bridge followed the test clock";
  Result<std::string> shipped = platform::readFile(AQ_EXECUTABLE);
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(shipped->find("AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"), std::string::npos);
}

// A bridge killed while Codex works leaves nothing of the run behind, and
// the next start answers the batch with the interruption notice only once
// the run is gone.
TEST_F(CodexBridgeE2E, AKilledBridgeTakesItsCodexRunWithIt) {
  codex_.setControl(R"({"exec":{"outcome":"hang"}})");
  testing::RunningProgram bridge = startBridge();
  ASSERT_TRUE(eventually([&] { return leaseHeld(); })) << "the bridge never claimed its lease";
  const std::string id = str(svc_.postAsHuman(conversation_, "A task that never ends."), "id");
  ASSERT_TRUE(eventually([&] { return !businessRuns().empty() && codex_.grandchildPid() > 0; }))
      << "Codex never started its work";
  const int codex = static_cast<int>(testing::num(businessRuns().front(), "pid"));
  const int grandchild = codex_.grandchildPid();
  ASSERT_FALSE(testing::processGone(codex));

  ASSERT_EQ(::kill(bridge.pid(), SIGKILL), 0);
  (void)bridge.wait();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(testing::processGone(codex)) << "codex exec outlived its bridge";
  EXPECT_TRUE(testing::processGone(grandchild)) << "a process of the Codex run outlived its bridge";

  codex_.setControl(R"({"exec":{"outcome":"reply"}})");
  testing::RunningProgram again = startBridge();
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    for (const json::Value& m : agentMessages()) {
      if (str(m, "reply_to") == id) answer = str(*m.find("body"), "text");
    }
    if (answer.empty()) return false;
    // The notice is out: the run must be gone by now.
    EXPECT_TRUE(testing::processGone(codex) && testing::processGone(grandchild));
    return true;
  })) << "no answer after the restart";
  EXPECT_EQ(answer, bridges::kInterruptedNotice);
  EXPECT_EQ(businessRuns().size(), 1u) << "the interrupted run was started again";
  ::kill(again.pid(), SIGTERM);
  (void)again.wait();
}

}  // namespace
}  // namespace aq
