/*
 * Drives supervise() through the files an operator and a child would touch: configuration,
 * control, state, cleanup marker and the fake bridge's mode. The fixture builds a valid profile
 * directory; a test usually starts the loop on a second thread, changes a file and polls
 * state.json for the expected phase and code. Settings must be in place before start(), because
 * the loop's thread reads the fixture's members.
 */
#include "client/supervisor/supervise.h"

#include <signal.h>

#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/process.h"
#include "client/supervisor/control.h"
#include "client/supervisor/files.h"
#include "client/supervisor/state.h"
#include "testing/support/scratch.h"
#include "testing/support/supervisor_fixtures.h"

namespace aq::supervisor {
namespace {

using testing::TempDir;
using testing::writeFileOrDie;

// At this scale the 65-second wait after a resume takes 1.3 s of real time.
constexpr int kScale = 50;

// A loop on its own thread, a fake bridge as its child and a clock fifty
// times as fast as real time, shared with the child through its environment.
class SuperviseTest : public ::testing::Test {
 protected:
  SuperviseTest() {
    fake_ = tmp_.sub("fake");
    EXPECT_TRUE(platform::createDirectories(fake_).ok());
    config_.Schema = 1;
    config_.Profile = "default";
    config_.AgentHome = tmp_.sub("home");
    config_.Executable = testing::writeFakeBridge(fake_);
    config_.Args = {"codex-bridge"};
    config_.WorkingDirectory = fake_;
    // The widest limits, so that a loaded machine (sanitizers) does not make
    // the fast clock see a stall: 2.4 s of real time at this scale.
    config_.HeartbeatTimeoutSeconds = 120;
    config_.ReceiveTimeoutSeconds = 120;
    // 1.8 s of real time, which the silent child has to use up.
    config_.StartupTimeoutSeconds = 90;
    EXPECT_TRUE(config_.validate().ok());
    dir_ = config_.directory();
    configPath_ = dir_ + "/config.json";
    EXPECT_TRUE(ensurePrivateDir(dir_).ok());
    EXPECT_TRUE(saveJSON(configPath_, config_).ok());
    EXPECT_TRUE(setSupervisorControl(dir_, false, "").ok());

    // The child gets the same starting second and scale because its reported times are judged
    // against this clock. A time more than 5 s ahead is invalid, and that is just 0.1 s of real
    // time here.
    const auto epoch = std::time(nullptr);
    clock_ = std::make_unique<ScaledClock>(TimePoint(std::chrono::seconds(epoch)), kScale);
    options_.clock = clock_.get();
    options_.environment = platform::currentEnvironment();
    options_.environment->push_back("AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK=" + std::to_string(epoch) + ":" +
                                    std::to_string(kScale));
  }
  // A failed ASSERT leaves the test with the loop still running. Joining here keeps the thread
  // from using destroyed members, and a joinable std::thread from terminating the process.
  ~SuperviseTest() override { (void)stop(); }

  void start() {
    thread_ = std::thread([this] { result_ = supervise(ctx_, configPath_, out_, config_, options_); });
  }
  // May be called twice: the second call finds no thread to join and returns the same result.
  // result_ is read after the join because the thread writes it.
  Status stop() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // A failed read yields a default state, which a polling test takes as not there yet. Each call
  // reads the file anew, so two calls may see different passes.
  SupervisorState state() const {
    SupervisorState s;
    (void)readSupervisorJSON(dir_ + "/state.json", s);
    return s;
  }
  bool waitFor(const std::function<bool(const SupervisorState&)>& pred) const {
    // Real time, not the scaled clock. A state that comes and goes between two polls can be
    // missed, so tests wait for phases that last.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The code must match exactly, and the default asks for an empty one. waitForPhase("cooldown")
  // therefore finds the cooldown after a resume, not one that follows a failure.
  bool waitForPhase(std::string_view phase, std::string_view code = "") const {
    return waitFor([&](const SupervisorState& s) { return s.Phase == phase && s.Code == code; });
  }
  std::string events() const {
    auto r = platform::readFile(dir_ + "/events.jsonl");
    return r.ok() ? *r : std::string();
  }
  void mode(const std::string& m) { writeFileOrDie(fake_ + "/mode", m); }
  // Signal 0 delivers nothing and just checks that the process exists. An exited child that has
  // not been reaped still counts as alive.
  bool childAlive(int pid) const { return ::kill(pid, 0) == 0; }

  TempDir tmp_;
  std::string fake_;
  SupervisorConfig config_;
  std::string dir_;
  std::string configPath_;
  std::unique_ptr<ScaledClock> clock_;
  SuperviseOptions options_;
  std::shared_ptr<CancelToken> ctx_ = std::make_shared<CancelToken>();
  std::ostringstream out_;
  std::thread thread_;
  Status result_;
};

TEST_F(SuperviseTest, StartUpRefusals) {
  {
    // Held for this block alone; the cases below need the lock to be free.
    auto held = lockNamed(dir_, ".supervisor.lock", true);
    ASSERT_TRUE(held.ok());
    Status st = supervise(ctx_, configPath_, out_, config_, options_);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kErrAnotherSupervisor));
  }
  struct Case {
    const char* what;
    std::function<void()> setUp;
    const ErrorIdentity& want;
  };
  const std::vector<Case> cases = {
      {"state of another profile",
       [&] { writeFileOrDie(dir_ + "/state.json", R"({"schema":1,"profile":"other"})"); }, kErrStateIdentityInvalid},
      {"negative attempts",
       [&] { writeFileOrDie(dir_ + "/state.json", R"({"schema":1,"profile":"default","attempts":-1})"); },
       kErrStateIdentityInvalid},
      {"undeclared state key", [&] { writeFileOrDie(dir_ + "/state.json", R"({"schema":1,"x":1})"); },
       kErrStateInvalidAtStart},
      {"missing control", [&] { (void)platform::removeFile(dir_ + "/control.json"); }, kErrControlUnavailable},
  };
  // The cases build on one another's files. The missing control works last because control is read
  // before state, so the bad state left by the row before it is not reached.
  for (const auto& c : cases) {
    c.setUp();
    Status st = supervise(ctx_, configPath_, out_, config_, options_);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().is(c.want)) << c.what << ": " << st.error().message();
  }
  // The refusals come before the first save and the first start, hence no output and no child.
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(platform::isRegularFile(fake_ + "/pids"));
}

TEST_F(SuperviseTest, FirstPassStartsAtOnceAndAnExitWhileReadyCoolsDown) {
  start();
  ASSERT_TRUE(waitForPhase("ready"));
  mode("exit");
  ASSERT_TRUE(waitForPhase("cooldown", "unexpected_exit"));
  EXPECT_EQ(state().ChildPID, 0);
  // The last report was healthy, so the exit shows up as a transition but not as an observed
  // failure.
  EXPECT_EQ(events().find("failure_observed"), std::string::npos) << events();
  ASSERT_TRUE(stop().ok());
  // The state line of the failure: the first delay and up to a tenth more.
  std::istringstream lines(out_.str());
  bool seen = false;
  for (std::string line; std::getline(lines, line);) {
    SupervisorState s;
    ASSERT_TRUE(json::decode(line, s, json::kLenient).ok()) << line;
    if (s.Phase != "cooldown") continue;
    seen = true;
    EXPECT_EQ(s.Code, "unexpected_exit");
    // The lower bound is a second under the 65-second delay: UpdatedAt is taken later than the
    // moment the retry is counted from, and a second of this clock is 20 ms.
    EXPECT_GE(s.NextRetryAt - s.UpdatedAt, std::chrono::seconds(64));
    EXPECT_LE(s.NextRetryAt - s.UpdatedAt, std::chrono::milliseconds(71500));
  }
  EXPECT_TRUE(seen) << out_.str();
  // The first line is the start, printed before the child existed.
  auto first = json::parseFirst(out_.str());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->find("phase")->asString(), "starting");
  EXPECT_EQ(json::write(*first->find("attempts")), "1");
  // A zero child_pid is left out of the JSON.
  EXPECT_EQ(first->find("child_pid"), nullptr);
}

TEST_F(SuperviseTest, SilentChildTimesOutAtStartup) {
  mode("silent");
  start();
  ASSERT_TRUE(waitForPhase("cooldown", "startup_timeout"));
  // Here the health check itself finds the failure, so it is logged, unlike the plain exit above.
  EXPECT_NE(events().find("\"event\":\"failure_observed\",\"code\":\"startup_timeout\""), std::string::npos)
      << events();
}

TEST_F(SuperviseTest, EditedConfigurationBlocksUntilAResumeAdoptsIt) {
  start();
  ASSERT_TRUE(waitForPhase("ready"));
  const int child = static_cast<int>(state().ChildPID);
  SupervisorConfig edited = config_;
  edited.StartupTimeoutSeconds = 200;
  ASSERT_TRUE(saveJSON(configPath_, edited).ok());
  ASSERT_TRUE(waitForPhase("blocked", "configuration_changed"));
  // The child is stopped before the blocked state is saved, so no further wait is needed.
  EXPECT_FALSE(childAlive(child));
  const std::string before = state().ConfigID;
  // The values are the same as before; the new revision is what makes this a resume.
  ASSERT_TRUE(setSupervisorControl(dir_, false, "").ok());
  ASSERT_TRUE(waitForPhase("cooldown"));
  EXPECT_NE(state().ConfigID, before);
  EXPECT_EQ(state().ConfigID, edited.fingerprint());
  ASSERT_TRUE(waitForPhase("ready"));
}

TEST_F(SuperviseTest, ResumeWithAnotherProfileKeepsTheBlock) {
  start();
  ASSERT_TRUE(waitForPhase("ready"));
  SupervisorConfig other = config_;
  other.Profile = "other";
  ASSERT_TRUE(saveJSON(configPath_, other).ok());
  ASSERT_TRUE(waitForPhase("blocked", "configuration_changed"));
  ASSERT_TRUE(setSupervisorControl(dir_, false, "").ok());
  // Adoption fails, and the drift check of the same pass blocks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The wait leaves room for about fifteen passes, enough for a wrongly adopted configuration to
  // show.
  EXPECT_EQ(state().Phase, "blocked");
  EXPECT_EQ(state().Code, "configuration_changed");
  EXPECT_EQ(state().ConfigID, config_.fingerprint());
}

TEST_F(SuperviseTest, DeletedControlBlocksUntilAVerbWritesItAgain) {
  start();
  ASSERT_TRUE(waitForPhase("ready"));
  ASSERT_TRUE(platform::removeFile(dir_ + "/control.json").ok());
  ASSERT_TRUE(waitForPhase("blocked", "configuration_invalid"));
  // Restoring the file lifts the block because it brings a revision the loop has not seen.
  ASSERT_TRUE(setSupervisorControl(dir_, false, "").ok());
  ASSERT_TRUE(waitForPhase("cooldown"));
}

TEST_F(SuperviseTest, CleanupMarkerBlocksAndOnlyAMatchingResumeClearsIt) {
  start();
  ASSERT_TRUE(waitForPhase("ready"));
  // Read while ready, because a marker naming another run would not be a plain report and could
  // not be cleared by the resume below.
  const std::string run = state().RunID;
  writeFileOrDie(dir_ + "/process-cleanup-required.json",
                 R"({"schema":1,"run_id":")" + run +
                     R"(","phase":"blocked","code":"process_cleanup_required","updated_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(waitForPhase("blocked", "process_cleanup_required"));
  EXPECT_TRUE(state().CleanupUnconfirmed);
  // A pause, or a resume without the run, is absorbed.
  ASSERT_TRUE(setSupervisorControl(dir_, true, "").ok());
  // The phase stays blocked throughout, so the adopted revision is the sign that the pause was
  // read.
  ASSERT_TRUE(waitFor([&](const SupervisorState& s) { return s.ControlRevision == readSupervisorControl(dir_)->Revision; }));
  EXPECT_EQ(state().Phase, "blocked");
  ASSERT_TRUE(setSupervisorControl(dir_, false, "").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state().Code, "process_cleanup_required");
  EXPECT_TRUE(platform::isRegularFile(dir_ + "/process-cleanup-required.json"));
  // The matching resume deletes the marker and adopts the configuration.
  ASSERT_TRUE(setSupervisorControl(dir_, false, run).ok());
  ASSERT_TRUE(waitForPhase("cooldown"));
  EXPECT_FALSE(state().CleanupUnconfirmed);
  EXPECT_FALSE(platform::isRegularFile(dir_ + "/process-cleanup-required.json"));
}

TEST_F(SuperviseTest, MacOSTargetNeverStartsAChildElsewhere) {
  config_.MacOSServiceTarget = "gui/501/cn.kq.orvane.supervisor.a-1";
  // The file must match the configuration passed in, or the block would be configuration_changed
  // instead.
  ASSERT_TRUE(saveJSON(configPath_, config_).ok());
  // Set explicitly so that the outcome does not depend on the machine running the test.
  options_.platform = "linux";
  start();
  ASSERT_TRUE(waitForPhase("blocked", "configuration_invalid"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // No pids file shows that the bridge never ran.
  EXPECT_FALSE(platform::isRegularFile(fake_ + "/pids"));
}

TEST_F(SuperviseTest, InterruptWhileBlockedKeepsTheBlock) {
  mode("blocked:model_login_required");
  start();
  ASSERT_TRUE(waitForPhase("blocked", "model_login_required"));
  EXPECT_TRUE(state().AttentionRequired);
  ASSERT_TRUE(stop().ok());
  // An orderly end turns other phases into stopped, but a block has to outlast the supervisor.
  EXPECT_EQ(state().Phase, "blocked");
  EXPECT_EQ(state().Code, "model_login_required");
}

}  // namespace
}  // namespace aq::supervisor
