/*
 * Checks the supervisor's failure verdict, restart waits and start-up restore against exact
 * expected values, mostly one second to either side of a limit. Times are counted from one fixed
 * start instant and the random source is scripted, so results depend neither on the clock nor on
 * chance. Health cases are written as ages relative to a chosen moment and turned into snapshots
 * with absolute times just before the verdict is asked for. The policy tests feed failure codes
 * and attempt counts into the same defaults. The restore tests share a fixture whose state,
 * configuration and control agree until a test changes one of them.
 */
#include "client/supervisor/verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/support/supervisor_fixtures.h"

namespace aq::supervisor {
namespace {

using namespace std::chrono_literals;
using bridges::BridgeHealthSnapshot;

const TimePoint kStart = TimePoint(std::chrono::seconds(1700000000));
constexpr const char* kRun = "run-current-0000000000";

// A failed validation marks the test as failed but still returns the configuration, because
// gtest's fatal ASSERT form cannot be used in a function that returns a value. The literal seconds
// in the tables below hold only for these defaults.
SupervisorConfig defaults() {
  SupervisorConfig c = aq::testing::minimalSupervisorConfig();
  EXPECT_TRUE(c.validate().ok());
  return c;
}

// Draws always the same share of what it is asked for, and remembers the bound.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(bool top) : top_(top) {}
  // The bound itself is a possible draw, so the two settings give the shortest and the longest
  // wait. For a base of 65 s the bound is 6, and the waits are 65 s and 71 s.
  uint64_t upTo(uint64_t max) override {
    lastMax = max;
    return top_ ? max : 0;
  }
  uint64_t lastMax = 0;

 private:
  bool top_;
};

// A health report described relative to "now".
struct Health {
  explicit Health(std::string p, std::string c = "") : phase(std::move(p)), code(std::move(c)) {}
  // The setters return a reference so that a table row can chain them on a temporary. The row
  // copies the result before that temporary dies; keeping the reference itself would leave it
  // dangling.
  Health& updated(std::optional<std::chrono::seconds> ago) {  // nullopt: unset
    updatedAgo = ago;
    return *this;
  }
  Health& received(std::chrono::seconds ago) {  // negative: in the future
    receivedAgo = ago;
    return *this;
  }
  Health& deadline(std::chrono::seconds ahead) {  // negative: past
    deadlineAhead = ahead;
    return *this;
  }
  Health& withSchema(int64_t s) {
    schema = s;
    return *this;
  }
  Health& withRun(std::string r) {
    run = std::move(r);
    return *this;
  }

  std::string phase;
  std::string code;
  // One second old by default, which is neither stale nor in the future, so the heartbeat and
  // clock checks stay quiet unless a row sets another age.
  std::optional<std::chrono::seconds> updatedAgo = std::chrono::seconds(1);
  // Unset by default, which is itself a failure for some phases: a plain "ready" gives
  // "receive_stalled". Rows about other rules therefore add received(1s).
  std::optional<std::chrono::seconds> receivedAgo;
  std::optional<std::chrono::seconds> deadlineAhead;
  int64_t schema = 1;
  std::string run = kRun;
};

// Ages are subtracted from now and the deadline is added to it, so a negative value lands on the
// other side: updated(-6s) is 6 s in the future and deadline(-11s) is 11 s past. A field left
// unset keeps the snapshot's own default time.
BridgeHealthSnapshot snapshot(const Health& h, TimePoint now) {
  BridgeHealthSnapshot s;
  s.Schema = h.schema;
  s.RunID = h.run;
  s.Phase = h.phase;
  s.Code = h.code;
  if (h.updatedAgo) s.UpdatedAt = now - *h.updatedAgo;
  if (h.receivedAgo) s.ReceivedAt = now - *h.receivedAgo;
  if (h.deadlineAhead) s.DeadlineAt = now + *h.deadlineAhead;
  return s;
}

TEST(HealthVerdict, RulesApplyInTheirOrder) {
  const SupervisorConfig config = defaults();  // S 180, H 20, R 30
  struct Case {
    const char* what;
    std::chrono::seconds sinceStart;
    Health health;
    std::string want;
  };
  // Many rows come in pairs around a limit, such as a heartbeat of 20 s that passes and one of 21
  // s that fails. Others break two rules at once to fix which one wins: a blocked child with a 99
  // s old heartbeat still reports its own code. A report from another run or schema is not judged
  // on its content; it only leads to "startup_timeout" once S has passed.
  const Case cases[] = {
      {"other schema within S", 180s, Health("ready").received(1s).withSchema(2), ""},
      {"other schema after S", 181s, Health("ready").received(1s).withSchema(2), "startup_timeout"},
      {"earlier run after S", 181s, Health("blocked", "unknown_failure").withRun("run-old"),
       "startup_timeout"},
      {"earlier run within S", 10s, Health("stopped").withRun("run-old"), ""},
      {"supervisor code from the child", 10s, Health("recovering", "startup_timeout"), "health_invalid"},
      {"unknown code", 10s, Health("ready", "bogus").received(1s), "health_invalid"},
      {"updated unset", 10s, Health("ready").updated(std::nullopt).received(1s), "health_invalid"},
      {"updated 6 s ahead", 10s, Health("ready").updated(-6s).received(1s), "health_invalid"},
      {"updated 5 s ahead", 10s, Health("ready").updated(-5s).received(1s), ""},
      {"received 6 s ahead", 10s, Health("ready").received(-6s), "health_invalid"},
      {"blocked with a retried code", 10s, Health("blocked", "network_unavailable"),
       "configuration_invalid"},
      {"blocked with a blocking code", 10s, Health("blocked", "unknown_failure"), "unknown_failure"},
      {"blocked beats a stale heartbeat", 10s, Health("blocked", "model_login_required").updated(99s),
       "model_login_required"},
      {"stopped without a code", 10s, Health("stopped"), "unexpected_exit"},
      {"stopped with a code", 10s, Health("stopped", "model_timeout"), "model_timeout"},
      {"heartbeat 20 s old", 10s, Health("starting").updated(20s), ""},
      {"heartbeat 21 s old while starting", 10s, Health("starting").updated(21s), "heartbeat_stalled"},
      {"deadline 10 s past", 10s, Health("busy").received(1s).deadline(-10s), ""},
      {"deadline 11 s past", 10s, Health("ready").received(1s).deadline(-11s), "model_timeout"},
      {"starting within S", 180s, Health("starting"), ""},
      {"starting after S", 181s, Health("starting"), "startup_timeout"},
      {"recovering, blocking code", 10s, Health("recovering", "instance_conflict"), "instance_conflict"},
      {"recovering network, old receive", 10s, Health("recovering", "network_unavailable").received(99999s),
       ""},
      {"recovering receive 89 s", 10s, Health("recovering", "receive_stalled").received(89s), ""},
      {"recovering receive 90 s", 10s, Health("recovering", "receive_stalled").received(90s),
       "receive_stalled"},
      {"recovering receive unset", 10s, Health("recovering", "receive_stalled"), "receive_stalled"},
      {"recovering model, no deadline", 10s, Health("recovering", "model_unavailable"), "model_timeout"},
      {"recovering model, deadline ahead", 10s,
       Health("recovering", "model_unavailable").deadline(30s), ""},
      {"recovering, empty code, no deadline", 10s, Health("recovering"), "model_timeout"},
      {"ready, receive unset", 10s, Health("ready"), "receive_stalled"},
      {"ready, receive 45 s", 10s, Health("ready").received(45s), ""},
      {"ready, receive 46 s", 10s, Health("ready").received(46s), "receive_stalled"},
      {"busy, no deadline", 10s, Health("busy").received(1s), "model_timeout"},
      {"busy, deadline 3600 s ahead", 10s, Health("busy").received(1s).deadline(3600s), ""},
      {"busy, deadline 3611 s ahead", 10s, Health("busy").received(1s).deadline(3611s),
       "model_timeout"},
      {"unknown phase", 10s, Health("cooldown").received(1s), "health_invalid"},
  };
  for (const Case& c : cases) {
    // Each row has its own now, so the time since start and the ages in the report vary
    // independently. A row may even have a receive time long before the start, as the 99999 s one
    // does.
    const TimePoint now = kStart + c.sinceStart;
    EXPECT_EQ(supervisorHealthFailure(kRun, kStart, now, snapshot(c.health, now), config), c.want) << c.what;
  }
}

TEST(HealthVerdict, LimitsFollowTheConfiguration) {
  SupervisorConfig config = defaults();
  config.StartupTimeoutSeconds = 30;
  config.HeartbeatTimeoutSeconds = 10;
  config.ReceiveTimeoutSeconds = 60;
  // One second past the shortened startup limit, and still within the default of 180 s, so the
  // first check fails if the configured value is ignored.
  const TimePoint now = kStart + 31s;
  EXPECT_EQ(supervisorHealthFailure(kRun, kStart, now, snapshot(Health("starting"), now), config),
            "startup_timeout");
  // The receive time is unset here too, so the expected code also shows that the heartbeat is
  // judged before the receive time.
  EXPECT_EQ(supervisorHealthFailure(kRun, kStart, now, snapshot(Health("ready").updated(11s), now), config),
            "heartbeat_stalled");
  // A receive age of 75 s would fail under the default setting, where 46 s is already too old for
  // a ready child. It passes only because the limit grows with the configured value.
  EXPECT_EQ(supervisorHealthFailure(kRun, kStart, now, snapshot(Health("ready").received(75s), now), config),
            "");
}

TEST(RestartPolicy, DelaysWalkTheListThenTheCooldowns) {
  const SupervisorConfig config = defaults();
  struct Case {
    int64_t attempt;
    const char* code;
    int64_t base;
  } cases[] = {
      {0, "network_unavailable", 65}, {1, "network_unavailable", 65}, {2, "unexpected_exit", 90},
      {3, "model_timeout", 120},      {4, "model_timeout", 1800},     {4, "model_unavailable", 1800},
      {4, "receive_stalled", 300},    {9, "startup_timeout", 300},
  };
  for (const Case& c : cases) {
    FixedRandom low(false), high(true);
    EXPECT_EQ(retryDelay(config, c.attempt, c.code, low).count(), c.base) << c.attempt << " " << c.code;
    EXPECT_EQ(retryDelay(config, c.attempt, c.code, high).count(), c.base + c.base / 10) << c.attempt << " " << c.code;
    // The bound is a whole-number tenth of the base, so 65 s allows at most 6 s extra and 1800 s
    // allows 180 s.
    EXPECT_EQ(high.lastMax, static_cast<uint64_t>(c.base / 10));
  }
}

TEST(RestartPolicy, FailureRuleBlocksOrPlansACooldown) {
  const SupervisorConfig config = defaults();
  const TimePoint now = kStart + 1000s;
  for (const char* code : {"operator_paused", "unknown_failure", "instance_conflict", "model_login_required",
                           "configuration_invalid", "authorization_required", "process_cleanup_required",
                           "delivery_reconciliation_required", "configuration_changed", "health_invalid"}) {
    SupervisorState s;
    // The fields start out filled in, so the checks below prove that the failure rule overwrites
    // or clears them rather than finding them empty.
    s.Phase = "ready";
    s.Attempts = 2;
    s.ReceivedAt = now;
    s.NextRetryAt = now;
    FixedRandom r(true);
    applyFailure(s, code, config, now, r);
    EXPECT_EQ(s.Phase, "blocked") << code;
    EXPECT_EQ(s.Code, code);
    EXPECT_TRUE(isZeroTime(s.NextRetryAt)) << code;
    EXPECT_TRUE(isZeroTime(s.ReceivedAt));
    EXPECT_EQ(s.Attempts, 2);
    EXPECT_TRUE(attentionRequired(s, config));
  }
  for (const char* code : {"network_unavailable", "model_unavailable", "model_timeout", "receive_stalled",
                           "startup_timeout", "heartbeat_stalled", "unexpected_exit"}) {
    SupervisorState s;
    s.Attempts = 2;
    s.DeadlineAt = now;
    // Drawing zero removes the random share, so two attempts give exactly the second list entry,
    // 90 s.
    FixedRandom r(false);
    applyFailure(s, code, config, now, r);
    EXPECT_EQ(s.Phase, "cooldown") << code;
    EXPECT_EQ(s.NextRetryAt, now + 90s) << code;
    EXPECT_TRUE(isZeroTime(s.DeadlineAt));
    EXPECT_EQ(s.Attempts, 2);
  }
}

TEST(RestartPolicy, AttentionForBlockedAndTheLongCooldowns) {
  const SupervisorConfig config = defaults();
  struct Case {
    const char* phase;
    int64_t attempts;
    // The switch lies between 3 and 4 attempts, where the delay list runs out. The count matters
    // only in a cooldown: "ready" with 9 attempts needs nobody.
    bool want;
  } cases[] = {{"blocked", 0, true}, {"cooldown", 3, false}, {"cooldown", 4, true},
               {"ready", 9, false},  {"paused", 9, false},   {"stopped", 0, false}};
  for (const Case& c : cases) {
    SupervisorState s;
    s.Phase = c.phase;
    s.Attempts = c.attempts;
    EXPECT_EQ(attentionRequired(s, config), c.want) << c.phase << " " << c.attempts;
  }
}

class RestoreState : public ::testing::Test {
 protected:
  RestoreState() {
    control_.Schema = 1;
    control_.Revision = "revision-0123456789";
    control_.UpdatedAt = kStart;
    // Must come after the control is filled in, because loadedState copies its revision. gtest
    // builds a new fixture for each test, so edits to these members do not carry over.
    state_ = loadedState();
  }
  // A state that a supervisor left while its child was ready.
  SupervisorState loadedState() const {
    SupervisorState s;
    s.Schema = 1;
    s.Profile = "default";
    // Taken from config_ at the moment of the call. A later edit of config_ therefore makes the
    // state's fingerprint stale, which the configuration test relies on.
    s.ConfigID = config_.fingerprint();
    s.ControlRevision = control_.Revision;
    s.Phase = "ready";
    s.RunID = kRun;
    return s;
  }
  void restore(bool loaded, std::string_view platform) {
    supervisorRestoreState(state_, loaded, platform, now_, config_, control_);
  }
  SupervisorConfig config_ = defaults();
  SupervisorControl control_;
  SupervisorState state_;
  TimePoint now_ = kStart + 100s;
};

TEST_F(RestoreState, TrustedPlatformsWaitBeforeTheFirstStart) {
  for (std::string_view platform : {kPlatformLinux, kPlatformWindows}) {
    // Restoring changes state_ in place, so each platform needs a new copy; otherwise the second
    // pass would start from the first one's cooldown.
    state_ = loadedState();
    restore(true, platform);
    EXPECT_EQ(state_.Phase, "cooldown") << platform;
    EXPECT_EQ(state_.Code, "supervisor_restart");
    EXPECT_EQ(state_.NextRetryAt, now_ + 65s);
    EXPECT_FALSE(state_.CleanupUnconfirmed);
  }
  // A later planned start is kept.
  state_ = loadedState();
  state_.Phase = "cooldown";
  // 500 s lies beyond the 65 s restart wait, so the restore must not bring the start forward.
  state_.NextRetryAt = now_ + 500s;
  restore(true, kPlatformLinux);
  EXPECT_EQ(state_.NextRetryAt, now_ + 500s);
}

TEST_F(RestoreState, OtherPlatformsAskForCleanupConfirmationAfterARunningChild) {
  restore(true, kPlatformDarwin);
  EXPECT_TRUE(state_.CleanupUnconfirmed);
  EXPECT_EQ(state_.Phase, "blocked");
  EXPECT_EQ(state_.Code, "process_cleanup_required");

  // Nothing could have been running in a cooldown.
  state_ = loadedState();
  state_.Phase = "cooldown";
  restore(true, kPlatformDarwin);
  EXPECT_FALSE(state_.CleanupUnconfirmed);
  EXPECT_EQ(state_.Code, "supervisor_restart");
}

TEST_F(RestoreState, EditedConfigurationWithAStaleRevisionBlocks) {
  config_.CooldownSeconds = 999;
  restore(true, kPlatformLinux);
  EXPECT_EQ(state_.Phase, "blocked");
  EXPECT_EQ(state_.Code, "configuration_changed");

  // With a new revision an operator acted: the loop takes it as a resume.
  state_ = loadedState();
  // Changed only after loadedState has copied the old revision, so state and control now differ.
  // The restore then leaves the phase and code alone instead of planning the usual restart wait.
  control_.Revision = "revision-after-resume";
  restore(true, kPlatformLinux);
  EXPECT_EQ(state_.Phase, "ready");
  EXPECT_EQ(state_.Code, "");
}

TEST_F(RestoreState, FreshPausedAndBlockedStatesStayAsTheyAre) {
  SupervisorState fresh = state_;
  fresh.Phase = "starting";
  state_ = fresh;
  // The state still carries a run ID and a starting phase, so it is the false loaded flag that
  // keeps the cleanup question from being raised.
  restore(false, kPlatformDarwin);
  EXPECT_EQ(state_.Phase, "starting");
  EXPECT_FALSE(state_.CleanupUnconfirmed);
  for (const char* phase : {"paused", "blocked"}) {
    state_ = fresh;
    state_.Phase = phase;
    restore(true, kPlatformLinux);
    EXPECT_EQ(state_.Phase, phase);
    EXPECT_TRUE(isZeroTime(state_.NextRetryAt));
  }
}

}  // namespace
}  // namespace aq::supervisor
