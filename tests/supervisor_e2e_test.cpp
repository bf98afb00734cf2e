// `supervisor` verbs run as the test build of the program (agent-quorvel-test,
// the shipped program with its clock seam), with two kinds of supervised
// child: a fake bridge, a script that writes the health file the way a bridge
// does (schema 1, the run identifier it was given) and, through a file the
// test writes, reports ready, blocks with a code, or exits; and the real
// `codex-bridge` with the fake Codex, against the local service. The
// supervisor's clock is sped up through its test seam, so a 65-second restart
// delay passes in a few seconds; both children follow the same seam so that
// their health times agree with the supervisor's.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/json.h"
#include "client/base/time.h"
#include "client/bridges/bridge_messages.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/process_checks.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/supervisor_fixtures.h"

namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::runProgram;
using aq::testing::startProgram;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

constexpr int kClockScale = 20;

class SupervisorE2E : public ::testing::Test {
 protected:
  SupervisorE2E() {
    home_ = tmp_.sub("home");
    fake_ = tmp_.sub("fake");
    EXPECT_TRUE(aq::platform::createDirectories(fake_).ok());
    aq::testing::writeFakeBridge(fake_);
    clock_ = std::to_string(static_cast<long long>(std::time(nullptr))) + ":" + std::to_string(kClockScale);
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_;
    opts.env["AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK"] = clock_;
    return opts;
  }
  ProgramResult cli(const std::vector<std::string>& args) const { return runProgram(AQ_TEST_EXECUTABLE, args, options()); }

  void init() { init(fake_ + "/codex-bridge-fake", {"codex-bridge"}, fake_); }
  void init(const std::string& executable, const std::vector<std::string>& args, const std::string& workingDir) {
    aq::json::Value input = aq::json::Value::object();
    input.set("executable", executable);
    aq::json::Value words = aq::json::Value::array();
    for (const std::string& a : args) words.push(a);
    input.set("args", words);
    input.set("working_directory", workingDir);
    // Wide health limits keep a loaded machine from looking like a stall.
    input.set("heartbeat_timeout_seconds", 120);
    input.set("receive_timeout_seconds", 120);
    writeFileOrDie(tmp_.sub("input.json"), aq::json::write(input));
    ProgramResult r = cli({"supervisor", "init", "--json-file", tmp_.sub("input.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  aq::testing::RunningProgram startSupervisor() const {
    ProgramOptions o = options();
    o.timeout = std::chrono::seconds(240);
    return startProgram(AQ_TEST_EXECUTABLE, {"supervisor", "run"}, o);
  }

  aq::json::Value status() const {
    ProgramResult r = cli({"supervisor", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto v = aq::json::parse(r.out);
    return v.ok() ? *v : aq::json::Value();
  }
  static std::string field(const aq::json::Value& status, const char* key) {
    const aq::json::Value* state = status.find("state");
    const aq::json::Value* v = state ? state->find(key) : nullptr;
    if (!v) return "";  // empty members are left out
    return v->isString() ? v->asString() : aq::json::write(*v);
  }

  // Polls `supervisor status` until pred holds; generous, since every poll
  // starts a program.
  bool waitFor(const std::function<bool(const aq::json::Value&)>& pred, aq::json::Value* last = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      aq::json::Value s = status();
      if (last) *last = s;
      if (pred(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool waitForPhase(const std::string& phase, const std::string& code, aq::json::Value* last = nullptr) const {
    return waitFor([&](const aq::json::Value& s) { return field(s, "phase") == phase && field(s, "code") == code; },
                   last);
  }
  std::vector<int> childPids() const {
    std::vector<int> pids;
    auto text = aq::platform::readFile(fake_ + "/pids");
    if (!text.ok()) return pids;
    std::size_t i = 0;
    while (i < text->size()) {
      std::size_t j = text->find('\n', i);
      if (j == std::string::npos) j = text->size();
      if (j > i) pids.push_back(std::stoi(text->substr(i, j - i)));
      i = j + 1;
    }
    return pids;
  }

  TempDir tmp_;
  std::string home_;
  std::string fake_;
  std::string clock_;
};

TEST_F(SupervisorE2E, RestartsAfterAKillPausesResumesAndBlocksOnAHumanCode) {
  init();
  aq::testing::RunningProgram supervisor = startSupervisor();
  ASSERT_GT(supervisor.pid(), 0);
  aq::json::Value s;
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "attempts"), "1");
  EXPECT_EQ(s.find("supervisor_running")->asBool(), true);

  // A second supervisor for the profile is refused; the first goes on.
  ProgramResult second = cli({"supervisor", "run"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "another supervisor owns this profile\n");

  // Killed: recorded as an unexpected exit, then restarted after the delay.
  ASSERT_EQ(childPids().size(), 1u);
  ASSERT_EQ(::kill(childPids()[0], SIGKILL), 0);
  ASSERT_TRUE(waitForPhase("cooldown", "unexpected_exit", &s)) << aq::json::write(s);
  ASSERT_TRUE(waitFor([](const aq::json::Value& v) { return field(v, "phase") == "ready" && field(v, "attempts") == "2"; },
                      &s))
      << aq::json::write(s);
  EXPECT_EQ(childPids().size(), 2u);

  // Paused: the child is stopped and nothing is started.
  ProgramResult pause = cli({"supervisor", "pause"});
  ASSERT_EQ(pause.exitCode, 0) << pause.err;
  EXPECT_EQ(pause.out, "{\"action\":\"pause\",\"online_confirmed\":false,\"supervisor_running\":true}\n");
  ASSERT_TRUE(waitForPhase("paused", "operator_paused", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "child_pid"), "");  // no child held
  EXPECT_EQ(s.find("paused")->asBool(), true);

  // Resumed: a cooldown, then a new child.
  ASSERT_EQ(cli({"supervisor", "resume"}).exitCode, 0);
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  EXPECT_EQ(childPids().size(), 3u);

  // A code that needs a human blocks and is not retried.
  writeFileOrDie(fake_ + "/mode", "blocked:authorization_required");
  ASSERT_TRUE(waitForPhase("blocked", "authorization_required", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "attention_required"), "true");
  EXPECT_EQ(field(s, "child_pid"), "");  // no child held
  std::this_thread::sleep_for(std::chrono::seconds(1));  // 20 s of supervisor time
  EXPECT_EQ(childPids().size(), 3u);
  EXPECT_EQ(field(status(), "phase"), "blocked");

  // An interrupt ends the supervisor in order and keeps the block.
  ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
  ProgramResult done = supervisor.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(field(status(), "phase"), "blocked");
  EXPECT_EQ(status().find("supervisor_running")->asBool(), false);
  // One state line per change, the first of them "starting" with attempt 1.
  auto first = aq::json::parseFirst(done.out);
  ASSERT_TRUE(first.ok()) << done.out;
  EXPECT_EQ(first->find("phase")->asString(), "starting");
  EXPECT_EQ(aq::json::write(*first->find("attempts")), "1");
  for (const char* seen : {"\"code\":\"unexpected_exit\"", "\"phase\":\"paused\"", "\"code\":\"authorization_required\""}) {
    EXPECT_NE(done.out.find(seen), std::string::npos) << seen;
  }
}

TEST_F(SupervisorE2E, InterruptWhileRunningStopsTheChild) {
  init();
  aq::testing::RunningProgram supervisor = startProgram(AQ_TEST_EXECUTABLE, {"supervisor", "run"}, options());
  aq::json::Value s;
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  const int child = childPids().at(0);
  ASSERT_EQ(::kill(supervisor.pid(), SIGINT), 0);
  ProgramResult done = supervisor.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  s = status();
  EXPECT_EQ(field(s, "phase"), "stopped");
  EXPECT_EQ(field(s, "code"), "supervisor_stopped");
  EXPECT_NE(::kill(child, 0), 0);  // gone
}


// The real bridge as the child: an enrolled profile in the supervised home,
// the local service in this process, the fake Codex in exec mode.
class SupervisedBridgeE2E : public SupervisorE2E {
 protected:
  void SetUp() override {
    {
      aq::testing::ScopedEnv home("AGENT_QUORVEL_HOME", home_);
      auto dir = aq::profileDir("default");
      ASSERT_TRUE(dir.ok());
      auto enrolled = aq::setup(*dir, svc_.url(), svc_.createInvitation());
      ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
    }
    agent_ = svc_.agentIds().back();
    direct_ = svc_.agentConversationId(agent_);
    workspace_ = tmp_.sub("workspace");
    ASSERT_TRUE(aq::platform::createDirectories(workspace_).ok());
    init(AQ_TEST_EXECUTABLE,
         {"codex-bridge", "--workspace", workspace_, "--codex-path", aq::testing::fakeCodexPath(), "--codex-home",
          codex_.path()},
         workspace_);
  }

  static int childPid(const aq::json::Value& status) {
    const std::string pid = field(status, "child_pid");
    return pid.empty() ? 0 : std::stoi(pid);
  }
  // Now on the supervisor's sped-up clock.
  aq::TimePoint supervisorNow() const {
    aq::ScaledClock clock(aq::TimePoint(std::chrono::seconds(std::stoll(clock_.substr(0, clock_.find(':'))))),
                          kClockScale);
    return clock.now();
  }
  // Seconds from `from` to the state's next retry.
  static double retryAfter(const aq::json::Value& status, aq::TimePoint from) {
    auto retry = aq::parseRFC3339(field(status, "next_retry_at"));
    return retry.ok() ? std::chrono::duration<double>(*retry - from).count() : -1;
  }
  // The agent's answers to one message of the direct conversation, once
  // there is one (or after a minute).
  std::size_t repliesTo(const std::string& messageId) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t n = 0;
    while (n == 0 && std::chrono::steady_clock::now() < deadline) {
      const aq::json::Value messages = svc_.messages(direct_);
      for (const aq::json::Value& m : messages.items()) {
        const aq::json::Value* to = m.find("reply_to");
        n += to && to->isString() && to->asString() == messageId ? 1 : 0;
      }
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  }
  std::string postToAgent(const std::string& text) {
    aq::json::Value m = svc_.postAsHuman(direct_, text);
    const aq::json::Value* id = m.find("id");
    return id ? id->asString() : "";
  }

  aq::testing::LocalService svc_;
  aq::testing::FakeCodexHome codex_{tmp_.sub("codex-home")};
  std::string agent_;
  std::string direct_;
  std::string workspace_;
};

TEST_F(SupervisedBridgeE2E, KeepsTheRealBridgeServingThroughKillsPausesAndBlocks) {
  aq::testing::RunningProgram supervisor = startSupervisor();
  ASSERT_GT(supervisor.pid(), 0);
  aq::json::Value s;
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "attempts"), "1");
  const int first = childPid(s);
  ASSERT_GT(first, 0);
  EXPECT_EQ(repliesTo(postToAgent("are you there?")), 1u);

  // Killed: an unexpected exit, a restart after the first delay of the
  // policy (65 s of supervisor time and up to a tenth more, which spreads
  // the restarts of many supervisors), and a bridge that answers again.
  const aq::TimePoint killedAt = supervisorNow();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitForPhase("cooldown", "unexpected_exit", &s)) << aq::json::write(s);
  EXPECT_GE(retryAfter(s, killedAt), 65.0) << aq::json::write(s);
  EXPECT_LE(retryAfter(s, supervisorNow()), 71.5) << aq::json::write(s);
  ASSERT_TRUE(waitFor([](const aq::json::Value& v) { return field(v, "phase") == "ready" && field(v, "attempts") == "2"; },
                      &s))
      << aq::json::write(s);
  const int second = childPid(s);
  EXPECT_NE(second, first);
  EXPECT_EQ(repliesTo(postToAgent("still there after the crash?")), 1u);

  // Paused: the bridge is stopped and nothing takes its place; resumed: a
  // new bridge.
  ASSERT_EQ(cli({"supervisor", "pause"}).exitCode, 0);
  ASSERT_TRUE(waitForPhase("paused", "operator_paused", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "child_pid"), "");
  EXPECT_NE(::kill(second, 0), 0) << "the paused bridge still runs";
  ASSERT_EQ(cli({"supervisor", "resume"}).exitCode, 0);
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  const int third = childPid(s);
  EXPECT_NE(third, second);
  const std::string attempts = field(s, "attempts");

  // The service stops accepting the agent: the bridge ends with a code that
  // needs a human, the supervisor says so and starts nothing more.
  svc_.revokeAgent(agent_);
  ASSERT_TRUE(waitForPhase("blocked", "authorization_required", &s)) << aq::json::write(s);
  EXPECT_EQ(field(s, "attention_required"), "true");
  EXPECT_EQ(field(s, "child_pid"), "");
  std::this_thread::sleep_for(std::chrono::seconds(5));  // 100 s of supervisor time, past every delay
  s = status();
  EXPECT_EQ(field(s, "phase"), "blocked");
  EXPECT_EQ(field(s, "attempts"), attempts);
  EXPECT_NE(::kill(third, 0), 0) << "the blocked bridge still runs";

  ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
  ProgramResult done = supervisor.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(field(status(), "phase"), "blocked");
}

// A supervisor killed while its bridge's Codex works leaves nothing running:
// the bridge goes with it and the Codex run with the bridge. The next
// supervisor starts a bridge that answers the batch with the interruption
// notice, once the run is gone.
TEST_F(SupervisedBridgeE2E, AKilledSupervisorLeavesNoBridgeOrCodexRunning) {
  codex_.setControl(R"({"exec":{"outcome":"hang"}})");
  aq::testing::RunningProgram supervisor = startSupervisor();
  ASSERT_GT(supervisor.pid(), 0);
  aq::json::Value s;
  ASSERT_TRUE(waitForPhase("ready", "", &s)) << aq::json::write(s);
  const int bridge = childPid(s);
  const std::string id = postToAgent("A task that never ends.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((codex_.businessExecCalls().empty() || codex_.grandchildPid() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(codex_.businessExecCalls().empty()) << "Codex never started its work";
  ASSERT_GT(codex_.grandchildPid(), 0);
  const int codex = static_cast<int>(*codex_.businessExecCalls().front().find("pid")->asInt64());
  const int grandchild = codex_.grandchildPid();

  ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
  (void)supervisor.wait();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(aq::testing::processGone(bridge)) << "the bridge outlived its supervisor";
  EXPECT_TRUE(aq::testing::processGone(codex)) << "codex exec outlived its supervisor";
  EXPECT_TRUE(aq::testing::processGone(grandchild)) << "a process of the Codex run outlived its supervisor";

  codex_.setControl(R"({"exec":{"outcome":"reply"}})");
  aq::testing::RunningProgram again = startSupervisor();
  ASSERT_EQ(repliesTo(id), 1u) << "no answer after the restart";
  EXPECT_TRUE(aq::testing::processGone(codex) && aq::testing::processGone(grandchild));
  std::string answer;
  const aq::json::Value messages = svc_.messages(direct_);
  for (const aq::json::Value& m : messages.items()) {
    const aq::json::Value* to = m.find("reply_to");
    if (to && to->isString() && to->asString() == id) answer = m.find("body")->find("text")->asString();
  }
  EXPECT_EQ(answer, aq::bridges::kInterruptedNotice);
  EXPECT_EQ(codex_.businessExecCalls().size(), 1u) << "the interrupted run was started again";
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  (void)again.wait();
}

}  // namespace
