// The bridge run mode against the local service, with scripted passes in
// place of the message loop and a start-up that needs no model: start-up
// refusals, the profile lock, the exit policy of the pass loop, the presence
// and lease queues, and what a supervised bridge leaves in its health file.
#include "client/bridges/codex_bridge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "client/base/failure_codes.h"
#include "client/base/json_record.h"
#include "client/base/mutex.h"
#include "client/bridges/health_reporter.h"
#include "client/core/fixed_errors.h"
#include "client/core/setup.h"
#include "client/platform/files.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/line_streams.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

using namespace std::chrono_literals;

// Bridge time runs 20 times as fast as real time: a pass interval is 100 ms,
// a lease renewal one second.
constexpr double kSpeed = 20;
constexpr double kSupervisedSpeed = 4;
// Counted in real time, not bridge time: at 20 times the speed these 60 s give the bridge 20
// minutes of its own clock.
constexpr auto kPatience = 60s;

// Passes answer these results in turn; once they are used up the pass ends
// the bridge's context, so that a bridge the script did not end stops cleanly.
class ScriptedPasses {
 public:
  // endWhenDone false: passes go on succeeding until the test ends the bridge.
  explicit ScriptedPasses(std::vector<Status> script, bool endWhenDone = true)
      : endWhenDone_(endWhenDone), script_(script.begin(), script.end()) {}

  // Before a result is answered, the pass may change the bridge (set
  // modelUnavailable, say).
  using Effect = std::function<void(CodexBridge&)>;
  // Passes are numbered from zero, so 0 means the first one. A second effect for the same number
  // replaces the earlier one, and an effect set after its pass has run is never used.
  void onPass(std::size_t n, Effect effect) AQ_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    effects_[n] = std::move(effect);
  }

  // The effect runs while mu_ is held, so it must not call onPass or next on this object. It comes
  // before the result is chosen, which lets the bridge see the changed state together with the
  // status that the same pass returns.
  Status next(CodexBridge& bridge, const std::shared_ptr<CancelToken>& ctx) AQ_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (auto it = effects_.find(count_); it != effects_.end()) it->second(bridge);
    ++count_;
    // A script of two results is used up by the first two passes, and the third lands here.
    // Cancelling and answering success makes the bridge end without an error, so a test can tell
    // "the script ran out" from "a result ended the bridge".
    if (script_.empty()) {
      if (endWhenDone_) ctx->cancel();
      return Status::success();
    }
    Status s = script_.front();
    script_.pop_front();
    return s;
  }

 private:
  const bool endWhenDone_;
  Mutex mu_;
  std::deque<Status> script_ AQ_GUARDED_BY(mu_);
  std::map<std::size_t, Effect> effects_ AQ_GUARDED_BY(mu_);
  std::size_t count_ AQ_GUARDED_BY(mu_) = 0;
};

// One bridge on a thread of its own, printing into a watched output.
class RunningBridge {
 public:
  // The thread gets its own copies of client, dir and flags, but only a reference to the clock,
  // which must outlive this object. It is started in the body, when the context, seams and output
  // it uses through this are all constructed.
  RunningBridge(const Client& client, const std::string& dir, std::map<std::string, std::string> flags,
                Clock& clock, CodexBridgeSeams seams)
      : seams_(std::move(seams)), out_(&watched_) {
    done_ = std::async(std::launch::async, [this, client, dir, flags, &clock] {
      return runCodexBridgeContext(ctx_, client, dir, "work", flags, kPresenceInterval, out_, kPassInterval, clock,
                                   seams_);
    });
  }
  // The thread works on members of this object, so it has to end before they are destroyed. This
  // also covers a test that leaves early on a failed ASSERT. After result() the future is no
  // longer valid and there is nothing left to wait for.
  ~RunningBridge() {
    ctx_->cancel();
    if (done_.valid()) done_.wait();
  }

  // Waits (generously) for the bridge to end by itself.
  Status result() {
    // A bridge that overruns is reported as a test failure and then cancelled, so that the get()
    // below can return instead of hanging the whole test run.
    if (done_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not end";
      ctx_->cancel();
    }
    // get() empties the future, so result() may be called once for each bridge, and interrupt(),
    // which ends in it, counts as that call.
    return done_.get();
  }
  Status interrupt() {
    ctx_->cancel();
    return result();
  }

  // Whether a status line with this status came (within the patience).
  bool printed(const std::string& status) {
    // The match is on the printed text, with no space after the colon. All lines since the start
    // count, so a status printed before the call is found at once; asking twice for the same
    // status does not wait for a second line.
    const std::string want = "\"status\":\"" + status + "\"";
    auto lines = watched_.waitUntil([&](const std::vector<std::string>& ls) {
      for (const auto& l : ls) {
        if (l.find(want) != std::string::npos) return true;
      }
      return false;
    });
    // The lines are searched again, so the answer depends on what was printed and not on why the
    // wait ended.
    for (const auto& l : lines) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines() { return watched_.lines(); }

 private:
  std::shared_ptr<CancelToken> ctx_ = std::make_shared<CancelToken>();
  CodexBridgeSeams seams_;
  aq::testing::WatchedOutput watched_;
  std::ostream out_;
  std::future<Status> done_;
};

// Gives each test its own service, an Agent profile set up through an invitation, a workspace and
// a fast clock. Tests change flags_ or profile_ before they start a bridge; a running bridge keeps
// the copies it was started with.
class CodexBridgeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.sub("workspace").c_str(), 0700);
    Result<Profile> p = setup(profileDir(), svc_.url(), svc_.createInvitation());
    ASSERT_TRUE(p.ok()) << p.error().message();
    profile_ = p.value();
    flags_ = {{"workspace", tmp_.sub("workspace")}, {"codex-path", aq::testing::fakeCodexPath()}};
  }

  std::string profileDir() const { return tmp_.sub("profile"); }
  // Built from profile_ on each call, so a test that replaces the profile gets a client for the
  // new one from then on.
  Client client() const { return Client::make(profile_).value(); }

  // A start-up that confirms the model without running one, and passes from
  // the script.
  CodexBridgeSeams seams(const std::shared_ptr<ScriptedPasses>& passes) const {
    CodexBridgeSeams s;
    // Setting the flag stands in for the self-test and the probe. Returning success alone would
    // leave the model unconfirmed in the bridge's readiness state.
    s.startupModel = [](CodexBridge& b, const std::shared_ptr<CancelToken>&) {
      b.readiness().startupModelConfirmed = true;
      return Status::success();
    };
    s.pass = [passes](CodexBridge& b, const std::shared_ptr<CancelToken>& ctx) { return passes->next(b, ctx); };
    return s;
  }

  std::unique_ptr<RunningBridge> start(std::vector<Status> script, bool endWhenDone = true) {
    passes_ = std::make_shared<ScriptedPasses>(std::move(script), endWhenDone);
    return startWith(passes_);
  }
  std::unique_ptr<RunningBridge> startWith(const std::shared_ptr<ScriptedPasses>& passes) {
    return std::make_unique<RunningBridge>(client(), profileDir(), flags_, clock_, seams(passes));
  }

  // The readiness values the bridge's lease requests sent, in order.
  std::vector<bool> leaseClaims() const {
    // Reads the claims from the requests the service recorded, not from the bridge. Bodies that do
    // not parse or have no "ready" field are skipped, so the result can be shorter than the number
    // of lease requests.
    std::vector<bool> out;
    for (const auto& r : svc_.lastRequests()) {
      if (r.path != "/v1/agent-reply-session") continue;
      auto body = json::parse(r.body);
      if (body.ok() && body->find("ready")) out.push_back(body->find("ready")->asBool());
    }
    return out;
  }

  // The agent's leases as the service holds them.
  std::vector<json::Value> leases() const {
    std::vector<json::Value> out;
    const json::Value state = svc_.selftestState();
    const json::Value* all = state.find("reply_leases");
    // A state without the list reads as no leases. Tests therefore check that the result is not
    // empty before they loop over it or take its last element.
    if (all == nullptr) return out;
    for (const auto& l : all->items()) out.push_back(l);
    return out;
  }

  aq::testing::LocalService svc_;
  aq::testing::TempDir tmp_;
  // With no health file or run id these bridges run unsupervised, whatever the environment of the
  // test program holds. The supervised fixture below sets both again.
  aq::testing::ScopedEnv noHealthFile_{std::string(kEnvSupervisorHealthFile), std::nullopt};
  aq::testing::ScopedEnv noRunID_{std::string(kEnvSupervisorRunID), std::nullopt};
  ScaledClock clock_{systemClock().now(), kSpeed};
  Profile profile_;
  std::map<std::string, std::string> flags_;
  std::shared_ptr<ScriptedPasses> passes_;
};

std::string codeOf(const Status& s) { return bridgeFailureCode(s); }

// Each case spoils one thing in a copy of the good profile or flags, and expects both the exact
// message and the code derived from it. The cases differ in a single change, so a wrong message
// points at the check that failed to fire.
TEST_F(CodexBridgeRunTest, StartUpRefusals) {
  struct Case {
    std::string name;
    std::function<void(Profile&, std::map<std::string, std::string>&)> change;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"options", [](Profile&, auto& flags) { flags.erase("workspace"); }, "codex-bridge requires --workspace",
       "configuration_invalid"},
      {"another agent's profile",
       [](Profile& p, auto&) { p.User.set("id", json::Value("someone-else")); },
       "profile is not the authenticated Agent", "authorization_required"},
      {"another organisation", [](Profile& p, auto&) { p.Org.set("id", json::Value("org-elsewhere")); },
       "authenticated organization differs from the private profile", "authorization_required"},
      {"unknown conversation", [](Profile&, auto& flags) { flags["conversation-id"] = "no-such-conversation"; },
       "selected conversation is unavailable to this Agent", "authorization_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the lock and files of one refused start away from the
    // next.
    aq::testing::TempDir dir;
    Profile p = profile_;
    auto flags = flags_;
    c.change(p, flags);
    std::ostringstream out;
    auto ctx = std::make_shared<CancelToken>();
    auto passes = std::make_shared<ScriptedPasses>(std::vector<Status>{});
    Status s = runCodexBridgeContext(ctx, Client::make(p).value(), dir.sub("profile"), "work", flags,
                                     kPresenceInterval, out, kPassInterval, clock_, seams(passes));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(codeOf(s), c.code);
  }

  // The first presence post's refusal comes back as the service said it.
  svc_.injectFailure({"POST", "/v1/presence", 401, "unauthorized", 1});
  auto bridge = start({});
  Status s = bridge->result();
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().find(Error::Kind::Api), nullptr);
  EXPECT_EQ(s.error().find(Error::Kind::Api)->apiStatus(), 401);
  // The bridge was refused at its first presence post, so it must not have told the service that
  // it is ready to reply.
  EXPECT_TRUE(leaseClaims().empty()) << "no lease before the start-up checks pass";
}

TEST_F(CodexBridgeRunTest, StartUpRunsTheModelThroughTheFakeCodex) {
  aq::testing::FakeCodexHome codex(tmp_.sub("codex-home"));
  flags_["codex-home"] = codex.path();
  auto runOnce = [&](const std::string& control, const std::string& dir) {
    codex.setControl(control);
    CodexBridgeSeams s = seams(std::make_shared<ScriptedPasses>(std::vector<Status>{}));
    // An empty member brings back the bridge's own start-up steps, so the self-test and the probe
    // really run, against the fake program. Only the passes stay scripted, and their empty script
    // ends the bridge at its first pass.
    s.startupModel = nullptr;
    std::ostringstream out;
    Status result = runCodexBridgeContext(std::make_shared<CancelToken>(), client(), dir, "work", flags_,
                                          kPresenceInterval, out, kPassInterval, clock_, s);
    return std::make_pair(result, out.str());
  };

  // The first start's self-test runs the model, which spares the probe.
  auto [first, lines] = runOnce(R"({"exec":{"probe":"fail"}})", profileDir());
  EXPECT_TRUE(first.ok()) << first.error().message();
  EXPECT_NE(lines.find("\"status\":\"self_test_passed\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\"status\":\"model_readiness_check\""), std::string::npos) << lines;
  // A later start has a passed self-test: the probe decides, and its error
  // comes back as it is.
  auto [second, again] = runOnce(R"({"exec":{"probe":"fail"}})", profileDir());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(codeOf(second), "model_unavailable") << second.error().message();
  EXPECT_EQ(again.find("\"status\":\"started\""), std::string::npos) << again;
  auto [third, ready] = runOnce(R"({"exec":{"probe":"ready"}})", profileDir());
  EXPECT_TRUE(third.ok()) << third.error().message();
  EXPECT_LT(ready.find("\"status\":\"model_readiness_check\""), ready.find("\"status\":\"started\"")) << ready;

  // A self-test whose model run fails is a configuration to mend.
  aq::testing::TempDir other;
  // The first profile already has a passed self-test on record, which would spare it another. A
  // new profile is needed to make the self-test run, and here fail.
  Result<Profile> p = setup(other.sub("profile"), svc_.url(), svc_.createInvitation());
  ASSERT_TRUE(p.ok()) << p.error().message();
  profile_ = p.value();
  auto [failed, failedLines] = runOnce(R"({"exec":{"private":"fail"}})", other.sub("profile"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(codeOf(failed), "configuration_invalid") << failed.error().message();
}

TEST_F(CodexBridgeRunTest, MessageLoopAnswersThroughTheInjectedRunner) {
  CodexBridgeSeams s = seams(std::make_shared<ScriptedPasses>(std::vector<Status>{}));
  // Without a scripted pass the real message loop runs. Only the model run inside it is replaced,
  // through the opened hook, which is called before the bridge asks the service for anything.
  s.pass = nullptr;
  auto runs = std::make_shared<std::atomic<int>>(0);
  s.opened = [runs](CodexBridge& b) {
    b.loop().runBatch = [runs](const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>& messages,
                        bool) -> Result<std::string> {
      ++*runs;
      return "answer to " + messages.front().id;
    };
  };
  flags_["merge-window-ms"] = "0";
  RunningBridge bridge(client(), profileDir(), flags_, clock_, s);
  ASSERT_TRUE(bridge.printed("started"));
  const std::string conversation = profile_.ConversationID;
  // The message is posted after "started" was seen, so it reaches a bridge that is already
  // serving. Its id is kept because both the reply's text and its client message id are built from
  // it.
  const std::string id = svc_.postAsHuman(conversation, "are you there?").find("id")->asString();
  ASSERT_TRUE(bridge.printed("replied"));
  EXPECT_TRUE(bridge.interrupt().ok());

  int replies = 0;
  const json::Value messages = svc_.messages(conversation);
  for (const auto& m : messages.items()) {
    // The human's message is told apart by its missing client message id, so only replies are
    // counted. For a message with id "m1" the reply must carry "codex-reply:m1".
    if (m.find("client_message_id") == nullptr) continue;
    ++replies;
    EXPECT_EQ(m.find("client_message_id")->asString(), "codex-reply:" + id);
    EXPECT_NE(json::write(*m.find("body")).find("answer to " + id), std::string::npos);
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(CodexBridgeRunTest, SecondBridgeOnTheProfileFailsAtOnce) {
  // With endWhenDone false the first bridge goes on passing and keeps the profile lock for as long
  // as the second one tries to start.
  auto first = start({}, false);
  ASSERT_TRUE(first->printed("started"));

  std::ostringstream out;
  auto ctx = std::make_shared<CancelToken>();
  Status second = runCodexBridgeContext(ctx, client(), profileDir(), "work", flags_, kPresenceInterval, out,
                                        kPassInterval, clock_, seams(std::make_shared<ScriptedPasses>(std::vector<Status>{})));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another DOD or Codex bridge already owns this profile");
  EXPECT_EQ(codeOf(second), "instance_conflict");
  // The loser of the lock prints nothing at all, not even a status line for its failure; the
  // caller learns of it from the returned status.
  EXPECT_TRUE(out.str().empty()) << out.str();

  // The first one goes on serving and ends cleanly.
  const std::size_t lines = first->lines().size();
  EXPECT_TRUE(first->interrupt().ok());
  // A clean end adds no status line, so the count taken before the interrupt still holds after it.
  EXPECT_EQ(first->lines().size(), lines);
}

// Feeds the pass loop one script after another and checks three things for each: how the bridge
// ended, how many retries it printed and which lease claims the service received. A 503, a 429 and
// a transport failure let the bridge go on; the other failures in the table end it.
TEST_F(CodexBridgeRunTest, PassOutcomesAndTheExitPolicy) {
  const Error unavailable = Error::fixed(kErrBridgeServiceUnavailable);
  struct Case {
    std::string name;
    std::vector<Status> script;
    std::string endsWith;  // empty: the bridge went on until the script ran out
    std::string code;
    int retrying;
  };
  const std::vector<Case> cases = {
      {"503 withdraws readiness and retries, 404 ends",
       {Error::api(503, "unavailable"), Status::success(), Error::api(404, "not_found")},
       "API 404", "configuration_invalid", 1},
      {"a transport failure and 429 retry", {unavailable, Error::api(429, "slow_down")}, "", "", 2},
      {"401 ends", {Error::api(401, "unauthorized")}, "API 401", "authorization_required", 0},
      {"423 ends", {Error::api(423, "automation_paused")}, "API 423", "operator_paused", 0},
      {"409 ends", {Error::api(409, "conflict")}, "API 409", "instance_conflict", 0},
      {"a coded ledger conflict ends", {Error::coded(kCodeDeliveryReconciliationRequired, Error::plain("ledger"))},
       "ledger", "delivery_reconciliation_required", 0},
      {"an unknown failure ends", {Error::plain("disk on fire")}, "disk on fire", "unknown_failure", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded requests are dropped first, since leaseClaims() would otherwise mix in the
    // claims of earlier cases.
    svc_.clearRequests();
    // All cases share one profile directory. That works because each bridge has ended and is
    // destroyed at the end of its round, so the lock is free when the next one starts.
    auto bridge = start(c.script);
    Status s = bridge->result();
    if (c.endsWith.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find(c.endsWith), std::string::npos) << s.error().message();
      EXPECT_EQ(codeOf(s), c.code);
    }
    int retrying = 0;
    for (const auto& l : bridge->lines()) retrying += l.find("\"status\":\"retrying\"") != std::string::npos;
    EXPECT_EQ(retrying, c.retrying);
    // Every failing pass that retries withdraws readiness; the next good one
    // claims it again; the end releases it.
    std::vector<bool> claims = leaseClaims();
    // The check for an empty list must stop the test here, as front() and back() on an empty
    // vector are undefined.
    ASSERT_FALSE(claims.empty());
    EXPECT_TRUE(claims.front());
    EXPECT_FALSE(claims.back());
    if (c.name.rfind("503", 0) == 0) {
      // Traced through the script: true at the start, false after the 503, true after the good
      // pass, false when the 404 ends the bridge. No other script has a good pass between two
      // failures, so only this one pins the whole sequence.
      EXPECT_EQ(claims, (std::vector<bool>{true, false, true, false}));
    }
  }

  // A failed model run ends the bridge as a model that is not ready.
  auto passes = std::make_shared<ScriptedPasses>(std::vector<Status>{Error::plain("codex exited 1")});
  // The flag is set just before the first pass returns its plain error. Without it such an error
  // would count as unknown_failure, as in the table above; with it the bridge reports the model
  // instead.
  passes->onPass(0, [](CodexBridge& b) { b.readiness().modelUnavailable = true; });
  Status s = startWith(passes)->result();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrCodexModelNotReady));
  EXPECT_EQ(codeOf(s), "model_unavailable");
}

TEST_F(CodexBridgeRunTest, PresenceRefusalEndsTheBridgeBetweenPasses) {
  auto bridge = start({}, false);
  ASSERT_TRUE(bridge->printed("started"));
  // Injected after "started", so the first presence post has already gone through and a later one
  // meets the refusal. At 20 times the speed the 30 s presence interval comes round every 1.5 s.
  // The high count keeps further posts refused until the bridge has ended.
  svc_.injectFailure({"POST", "/v1/presence", 423, "automation_paused", 1000});
  Status s = bridge->result();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(codeOf(s), "operator_paused");
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(leases().empty());
  for (const auto& l : leases()) EXPECT_FALSE(l.find("ready")->asBool()) << "lease released";
}

TEST_F(CodexBridgeRunTest, LeaseRenewalFailureIsRetriedOnTheNextPass) {
  auto bridge = start({}, false);
  ASSERT_TRUE(bridge->printed("started"));
  // Exactly one lease request fails. The passes themselves all succeed, so the "retrying" line
  // awaited next can only come from the failed renewal.
  svc_.injectFailure({"POST", "/v1/agent-reply-session", 500, "internal", 1});
  ASSERT_TRUE(bridge->printed("retrying"));
  // The passes succeed again, so the lease is claimed again.
  const std::size_t before = leaseClaims().size();
  // Polls for at most 30 s (600 times 50 ms) and stops at the first new claim. The ASSERT after
  // it, not the loop, decides whether one came.
  for (int i = 0; i < 600 && leaseClaims().size() < before + 1; ++i) std::this_thread::sleep_for(50ms);
  std::vector<bool> claims = leaseClaims();
  ASSERT_GT(claims.size(), before);
  EXPECT_TRUE(claims.back());
  EXPECT_TRUE(bridge->interrupt().ok());
  claims = leaseClaims();
  // Spells the claims as letters, "TFTF" for example, so that a failure shows the whole sequence
  // and not just the wrong last value.
  std::string seq;
  for (bool b : claims) seq += b ? "T" : "F";
  EXPECT_FALSE(claims.back()) << seq;
}

// Runs the same bridges as supervised ones: with a health file and a run id in the environment,
// each leaves a record on disk that the tests read back once the bridge has ended.
class SupervisedCodexBridgeTest : public CodexBridgeRunTest {
 protected:
  void SetUp() override {
    CodexBridgeRunTest::SetUp();
    // The receiver's 12-second deadline and 30-second staleness must not
    // fire on a loaded machine: three seconds of real time at the least.
    clock_ = ScaledClock(systemClock().now(), kSupervisedSpeed);
    // Both variables must be set before a bridge starts. Members of this class are destroyed
    // before those of the base, so these settings are undone before the base's own.
    health_ = std::make_unique<aq::testing::ScopedEnv>(std::string(kEnvSupervisorHealthFile), tmp_.sub("health.json"));
    run_ = std::make_unique<aq::testing::ScopedEnv>(std::string(kEnvSupervisorRunID), "run-0123456789abcdef");
  }

  BridgeHealthSnapshot onDisk() const {
    BridgeHealthSnapshot s;
    Result<std::string> text = platform::readFile(tmp_.sub("health.json"));
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
    // failure the test is already marked as failed and the caller gets a snapshot with default
    // fields.
    EXPECT_TRUE(text.ok());
    if (!text.ok()) return s;
    EXPECT_TRUE(json::decode(*text, s, json::kStrict).ok()) << *text;
    return s;
  }

  std::unique_ptr<aq::testing::ScopedEnv> health_, run_;
};

TEST_F(SupervisedCodexBridgeTest, InterruptEndsStoppedWithTheLeaseReleased) {
  auto bridge = start({}, false);
  ASSERT_TRUE(bridge->printed("started"));
  // Claimed only once the health says ready.
  ASSERT_FALSE(leases().empty());
  EXPECT_TRUE(leases().back().find("ready")->asBool());
  EXPECT_TRUE(bridge->interrupt().ok());
  // The file is read only after interrupt() has returned. The bridge writes its final record as
  // its last act, so nothing can change the file any more.
  BridgeHealthSnapshot s = onDisk();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.Code, "");
  EXPECT_EQ(s.RunID, "run-0123456789abcdef");
  EXPECT_FALSE(isZeroTime(s.ReceivedAt)) << "the receiver ran";
  EXPECT_FALSE(leases().back().find("ready")->asBool());
}

// The same failures that the caller sees as a status must also be in the health file. In these
// cases a recognised failure leaves the phase "blocked", while an unknown one leaves "stopped".
TEST_F(SupervisedCodexBridgeTest, FailuresReachTheFinalRecord) {
  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<Status> script;
    std::string phase, code;
  };
  const std::vector<Case> cases = {
      {"a refused start", [this] { flags_.erase("workspace"); }, {}, "blocked", "configuration_invalid"},
      {"a pass that ends the bridge", [] {}, {Error::api(404, "not_found")}, "blocked", "configuration_invalid"},
      {"an unknown failure", [] {}, {Error::plain("boom")}, "stopped", "unknown_failure"},
  };
  const auto saved = flags_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case erases a flag from the fixture itself, so the flags are put back before each
    // case prepares its own.
    flags_ = saved;
    c.before();
    // The bridge is a temporary that lives to the end of this statement, so its thread has
    // finished before the record is read.
    Status s = start(c.script)->result();
    EXPECT_FALSE(s.ok());
    BridgeHealthSnapshot snap = onDisk();
    EXPECT_EQ(snap.Phase, c.phase);
    EXPECT_EQ(snap.Code, c.code);
    // A finished bridge must not leave a deadline in its record.
    EXPECT_TRUE(isZeroTime(snap.DeadlineAt));
  }

  // A receiver that finds automation paused blocks the bridge, whose passes
  // all succeed.
  flags_ = saved;
  svc_.injectFailure({"GET", "/v1/events", 423, "automation_paused", 1000});
  auto bridge = start({}, false);
  // The pause reaches the bridge through its event receiver and not through a pass, so the run
  // ends without an error. Only the health record tells that it was blocked, and why.
  EXPECT_TRUE(bridge->result().ok());
  BridgeHealthSnapshot snap = onDisk();
  EXPECT_EQ(snap.Phase, "blocked");
  EXPECT_EQ(snap.Code, "operator_paused");
}

}  // namespace
}  // namespace aq::bridges
