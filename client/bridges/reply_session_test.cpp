/*
 * Runs the lease code against a test server whose handler plays the service, on a clock that moves
 * only when a test moves it. Most session tests judge behaviour by the order of the ready flags
 * the server received, where true is a claim or renewal and false a release. Refusals, over-long
 * expiries and a stalled claim are switched on through fixture fields. A test that ticks first
 * waits until the renewal loop sleeps, and each tick returns once the loop has done its work and
 * sleeps again.
 */
#include "client/bridges/reply_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/base/time.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// A clock whose sleeps last until the test moves it past their end, so a
// 20-second ticker ticks exactly when the test says.
class StepClock final : public Clock {
 public:
  // Called from the test, the renewal loop and the server's handler, hence the lock.
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    std::unique_lock<std::mutex> lock(mu_);
    // The deadline counts from the moment the sleep begins, so time moved earlier does not shorten
    // it. That is why a test calls waitForSleeper before its first tick.
    TimePoint until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    // Cancelling a token does not notify cv_, so the wait wakes every 2 ms of real time to look at
    // it.
    while (now_ < until) {
      if (cancel && cancel->cancelled()) {
        // wakeups_ is left alone here: it counts only sleeps whose time ran out, which is what
        // tick waits for.
        --sleepers_;
        return true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --sleepers_;
    ++wakeups_;
    cv_.notify_all();
    return cancel && cancel->cancelled();
  }
  // Moves the clock and waits until the sleeper has woken and gone back to
  // sleep (its tick is then done).
  void tick(std::chrono::nanoseconds d) {
    // Say the loop sleeps from 10:00:00 to 10:00:20 and the test ticks 20 s: wakeups_ goes up by
    // one, the loop renews, and its next sleep raises sleepers_ again. Both conditions are needed,
    // because sleepers_ is still above zero until the loop has noticed the new time.
    std::unique_lock<std::mutex> lock(mu_);
    int before = wakeups_;
    now_ += d;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return wakeups_ > before && sleepers_ > 0; });
  }
  void waitForSleeper() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = *parseRFC3339("2026-03-01T10:00:00Z");
  int sleepers_ = 0;
  int wakeups_ = 0;
};

class ReplySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.emplace(testing::agentClientFor(server_.url()));
    // A test may register its own handler for this route to replace the default one.
    server_.on("POST", "/v1/agent-reply-session", [this](const ReceivedRequest& r) { return answer(r); });
  }
  // A held claim's handler may still be running on the server's thread;
  // it reads the clock and the locks below, so it must end before they go.
  void TearDown() override { server_.stop(); }

  // An honest lease service on the test's clock, unless told otherwise.
  Reply answer(const ReceivedRequest& r) {
    auto body = json::parse(r.body);
    std::string id = body->find("runtime_id")->asString();
    bool ready = body->find("ready")->asBool();
    // Held while clock_.now() takes the clock's own lock below. The clock never takes this one, so
    // the order cannot deadlock.
    std::unique_lock<std::mutex> lock(mu_);
    // Only one claim is held, as the flag is cleared at once. The wait gives up mu_, which lets
    // the test see claimArrived_ and later set letClaimGo_.
    if (ready && holdClaim_) {
      // The claim has reached the service; its answer waits for the test.
      holdClaim_ = false;
      claimArrived_ = true;
      held_.notify_all();
      held_.wait_for(lock, std::chrono::seconds(30), [this] { return letClaimGo_; });
    }
    // Each counter is the number of refusals left for its kind. With failClaims_ at 1, one claim
    // gets a 503 and the release that follows still succeeds.
    if (ready ? failClaims_ > 0 : failReleases_ > 0) {
      --(ready ? failClaims_ : failReleases_);
      return Reply::json(503, R"({"error":{"code":"unavailable"}})");
    }
    json::Value a = json::Value::object();
    a.set("runtime_id", id);
    a.set("auto_reply_ready", ready);
    // A release must carry no expiry, or claimReplySession refuses the answer.
    a.set("expires_at", ready ? formatRFC3339(clock_.now() + expiresAhead_) : "");
    return Reply::json(200, json::write(a));
  }

  std::vector<bool> sent() const {
    std::vector<bool> out;
    for (const auto& r : server_.requests()) out.push_back(json::parse(r.body)->find("ready")->asBool());
    return out;
  }

  TestServer server_;
  std::optional<Client> client_;
  StepClock clock_;
  // Guards the switches below, which the handler reads on the server's thread; change them under
  // this lock once a session is running.
  std::mutex mu_;
  int failClaims_ = 0;
  int failReleases_ = 0;
  // Exactly kLeaseMaxAhead, the furthest expiry a claim accepts; one second more makes it fail.
  std::chrono::seconds expiresAhead_{120};
  std::condition_variable held_;
  bool holdClaim_ = false;
  bool claimArrived_ = false;
  bool letClaimGo_ = false;
};

TEST_F(ReplySessionTest, ClaimChecksTheRuntimeIdentifierBeforeSending) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // Lengths 15 and 16, then 128 and 129, sit on either side of the two limits. The full stop
  // spoils an identifier that is long enough, and the last one mixes every permitted kind of
  // character.
  const Case cases[] = {{std::string(15, 'a'), false}, {std::string(16, 'a'), true},
                        {std::string(128, 'Z'), true}, {std::string(129, 'Z'), false},
                        {"abcdefghijklmnop.", false},  {"abc_DEF-0123456789", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Clears the previous case's request, so an empty list proves that this identifier was never
    // sent.
    server_.clearRequests();
    auto r = claimReplySession(*client_, c.id, true, clock_);
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error().message());
    if (!c.accepted) {
      EXPECT_TRUE(r.error().is(kErrInvalidRuntimeID));
      EXPECT_EQ(r.error().message(),
                "runtime_id must contain 16–128 ASCII letters, digits, underscores or hyphens");
      EXPECT_TRUE(server_.requests().empty());
    }
  }
}

TEST_F(ReplySessionTest, ClaimRefusesAnswersThatDoNotMatch) {
  const std::string id = "runtime-0123456789";
  struct Case {
    std::string name;
    bool ready;
    std::string answer;
    const ErrorIdentity* refusal;  // null: accepted
  };
  // The clock stands still in this test, so 120 s is exactly on the limit when the answer is
  // judged.
  auto at = [&](int seconds) { return formatRFC3339Nano(clock_.now() + std::chrono::seconds(seconds)); };
  // The rows with a missing or differing field carry a good expiry 60 s ahead, so only that field
  // can cause the refusal. "soon" is a string and therefore passes the type check, failing later
  // as an expiry.
  const Case cases[] = {
      {"120 s ahead", true, R"({"runtime_id":")" + id + R"(","auto_reply_ready":true,"expires_at":")" + at(120) + "\"}", nullptr},
      {"121 s ahead", true, R"({"runtime_id":")" + id + R"(","auto_reply_ready":true,"expires_at":")" + at(121) + "\"}", &kErrInvalidLeaseExpiry},
      {"in the past", true, R"({"runtime_id":")" + id + R"(","auto_reply_ready":true,"expires_at":")" + at(-1) + "\"}", &kErrInvalidLeaseExpiry},
      {"not a time", true, R"({"runtime_id":")" + id + R"(","auto_reply_ready":true,"expires_at":"soon"})", &kErrInvalidLeaseExpiry},
      {"missing flag", true, R"({"runtime_id":")" + id + R"(","expires_at":")" + at(60) + "\"}", &kErrInvalidLeaseResponse},
      {"other runtime", true, R"({"runtime_id":"runtime-9999999999","auto_reply_ready":true,"expires_at":")" + at(60) + "\"}", &kErrInvalidLeaseResponse},
      {"flag differs", true, R"({"runtime_id":")" + id + R"(","auto_reply_ready":false,"expires_at":")" + at(60) + "\"}", &kErrInvalidLeaseResponse},
      {"release", false, R"({"runtime_id":")" + id + R"(","auto_reply_ready":false,"expires_at":""})", nullptr},
      {"release with expiry", false, R"({"runtime_id":")" + id + R"(","auto_reply_ready":false,"expires_at":")" + at(60) + "\"}", &kErrInvalidLeaseResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("POST", "/v1/agent-reply-session", [&](const ReceivedRequest&) { return Reply::json(200, c.answer); });
    auto r = claimReplySession(*client_, id, c.ready, clock_);
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->autoReplyReady, c.ready);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(*c.refusal)) << r.error().message();
    }
  }
}

TEST_F(ReplySessionTest, ServiceFailuresPassThroughUnchanged) {
  server_.on("POST", "/v1/agent-reply-session",
             [](const ReceivedRequest&) { return Reply::json(409, R"({"error":{"code":"instance_conflict"}})"); });
  // setReadyLocked depends on this: an Api error is its proof that the service refused the claim,
  // so the kind must survive the call.
  auto r = claimReplySession(*client_, "runtime-0123456789", true, clock_);
  ASSERT_FALSE(r.ok());
  const Error* api = r.error().find(Error::Kind::Api);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->apiStatus(), 409);
  EXPECT_EQ(api->apiCode(), "instance_conflict");
}

TEST_F(ReplySessionTest, RenewsOnEveryTickAndReleasesOnClose) {
  // Neither a parent token nor a guard is required.
  auto s = ReplySession::start(nullptr, *client_, kLeaseRenewInterval, nullptr, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // 43 characters fit the 16 to 128 that claimReplySession demands of an identifier.
  EXPECT_EQ((*s)->runtimeID().size(), 43u);
  clock_.waitForSleeper();
  clock_.tick(kLeaseRenewInterval);
  clock_.tick(kLeaseRenewInterval);
  // One claim from start and one renewal for each of the two ticks.
  EXPECT_EQ(sent(), (std::vector<bool>{true, true, true}));
  // Claiming again between ticks sends nothing: the loop renews.
  EXPECT_TRUE((*s)->setReady(true).ok());
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_TRUE((*s)->close().ok());
  // The lease was still held, so closing adds one release.
  EXPECT_EQ(sent(), (std::vector<bool>{true, true, true, false}));
  auto after = (*s)->setReady(true);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "auto-reply session is closed");
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(json::parse(r.body)->find("runtime_id")->asString(), (*s)->runtimeID());
  }
}

TEST_F(ReplySessionTest, FailedRenewalIsQueuedOnceAndReleasesTheLease) {
  auto s = ReplySession::start(nullptr, *client_, kLeaseRenewInterval, nullptr, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  clock_.waitForSleeper();
  {
    // Set only after start has claimed, so that the first renewal is the one refused.
    std::lock_guard<std::mutex> lock(mu_);
    failClaims_ = 1;
  }
  clock_.tick(kLeaseRenewInterval);
  // The claim by start, the refused renewal, and the release the loop sends straight after it.
  EXPECT_EQ(sent(), (std::vector<bool>{true, true, false}));
  // Not ready now: ticks send nothing.
  clock_.tick(kLeaseRenewInterval);
  EXPECT_EQ(sent().size(), 3u);

  // Claim again, then let a renewal fail while the first error still waits:
  // the second error is dropped, the lease is still released.
  ASSERT_TRUE((*s)->setReady(true).ok());
  {
    std::lock_guard<std::mutex> lock(mu_);
    failClaims_ = 1;
  }
  clock_.tick(kLeaseRenewInterval);
  // The last three are the new claim, its refused renewal and the second release.
  EXPECT_EQ(sent(), (std::vector<bool>{true, true, false, true, true, false}));
  // Both failures were 503, so it is the empty second takeError that shows only one was kept.
  auto queued = (*s)->takeError();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->find(Error::Kind::Api)->apiStatus(), 503);
  EXPECT_FALSE((*s)->takeError().has_value());
  // Nothing claimed: close sends nothing and reports no error.
  EXPECT_TRUE((*s)->close().ok());
  EXPECT_EQ(sent().size(), 6u);
}

TEST_F(ReplySessionTest, ExpiryBeyondTwoMinutesFailsTheRenewal) {
  auto s = ReplySession::start(nullptr, *client_, kLeaseRenewInterval, nullptr, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  clock_.waitForSleeper();
  {
    // The service now grants the renewal but dates it 121 s ahead, so the refusal comes from the
    // client's own check.
    std::lock_guard<std::mutex> lock(mu_);
    expiresAhead_ = std::chrono::seconds(121);
  }
  clock_.tick(kLeaseRenewInterval);
  auto queued = (*s)->takeError();
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(queued->is(kErrInvalidLeaseExpiry));
  // The service believes the lease was renewed, so it has to be told of the release.
  EXPECT_EQ(sent().back(), false);
}

TEST_F(ReplySessionTest, GuardRunsEvenWhenNothingIsSentAndReleasesOnFailure) {
  // A guard can be called from the loop's thread as well as the test's, so what it touches is
  // atomic.
  std::atomic<bool> healthy{true};
  std::atomic<int> guardRuns{0};
  auto guard = [&]() -> Status {
    ++guardRuns;
    if (healthy) return Status();
    return Error::plain("Codex bridge service unavailable; durable state retained");
  };
  auto s = ReplySession::start(nullptr, *client_, kLeaseRenewInterval, guard, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // start has already run the guard, so the next check compares with this count instead of zero.
  int before = guardRuns;
  EXPECT_TRUE((*s)->setReady(true).ok());
  EXPECT_GT(guardRuns.load(), before);
  EXPECT_EQ(sent().size(), 1u);
  healthy = false;
  auto r = (*s)->setReady(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Codex bridge service unavailable; durable state retained");
  // The failing guard stops the second claim and gives back the lease from the first.
  EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
  EXPECT_TRUE((*s)->close().ok());
  // That release succeeded, so close has nothing left to send.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ReplySessionTest, FailedStartSendsOneReleaseAndStartsNoLoop) {
  auto guard = []() -> Status { return Error::plain("not ready"); };
  auto s = ReplySession::start(nullptr, *client_, kLeaseRenewInterval, guard, clock_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "not ready");
  // The guard refused before any claim was sent, yet start still sends its release.
  EXPECT_EQ(sent(), (std::vector<bool>{false}));

  // A parent that has already ended is refused before a client is made, so not even a release goes
  // out.
  auto ended = std::make_shared<CancelToken>();
  ended->cancel();
  server_.clearRequests();
  EXPECT_FALSE(ReplySession::start(ended, *client_, kLeaseRenewInterval, nullptr, clock_).ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReplySessionTest, FinalReleaseGoesOutAfterTheParentEndsAndItsErrorIsKept) {
  auto parent = std::make_shared<CancelToken>();
  auto s = ReplySession::start(parent, *client_, kLeaseRenewInterval, nullptr, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  {
    // Switched on after start, so the refusal meets the final release.
    std::lock_guard<std::mutex> lock(mu_);
    failReleases_ = 1;
  }
  parent->cancel();
  auto closed = (*s)->close();
  ASSERT_FALSE(closed.ok());
  // The loop thread met this error; close hands it over after the join.
  EXPECT_EQ(closed.error().find(Error::Kind::Api)->apiStatus(), 503);
  EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
}

TEST_F(ReplySessionTest, ClaimCutOffByTheHostsEndIsStillReleased) {
  auto parent = std::make_shared<CancelToken>();
  auto s = ReplySession::start(parent, *client_, kLeaseRenewInterval, nullptr, clock_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Releasing first clears claimed_, so the release expected at the end can only be due to the
  // claim that is cut off.
  ASSERT_TRUE((*s)->setReady(false).ok());
  {
    std::lock_guard<std::mutex> lock(mu_);
    holdClaim_ = true;
  }
  // setReady blocks until its request ends, so it needs a thread of its own while the test cancels
  // the parent.
  std::thread claimer([&] { EXPECT_FALSE((*s)->setReady(true).ok()); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Without this wait the cancel could come before the claim reached the service, and the case
    // would not be tested.
    held_.wait_for(lock, std::chrono::seconds(30), [this] { return claimArrived_; });
  }
  // The host ends while the service holds the claim but has not answered.
  parent->cancel();
  // Joined before the handler may answer, so the claim can only have ended through the cancel.
  claimer.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    letClaimGo_ = true;
  }
  held_.notify_all();
  EXPECT_TRUE((*s)->close().ok());
  // The claim by start, the explicit release, the claim cut off, and the final release it left
  // due.
  EXPECT_EQ(sent(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(ReplySessionTest, CommandSendsOneRequestAndPrintsOneLine) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    // Empty means success, for which exactly one request is expected; a usage or identifier error
    // expects none.
    std::string err;
  };
  const std::string id = "runtime-0123456789";
  // The last row has a valid --ready but no identifier, so it passes the usage check and fails at
  // the identifier's pattern. The first shows that a release prints no expires_at.
  const Case cases[] = {
      {{"reply-session", "--runtime-id", id, "--ready", "false"},
       R"({"runtime_id":")" + id + R"(","auto_reply_ready":false})" "\n", ""},
      {{"reply-session", "--runtime-id", id, "--ready", "TRUE"}, "",
       "reply-session requires --runtime-id ID and --ready true|false; only a verified continuous "
       "host may claim readiness"},
      {{"reply-session", "--ready", "true"}, "",
       "runtime_id must contain 16–128 ASCII letters, digits, underscores or hyphens"},
  };
  for (const auto& c : cases) {
    server_.clearRequests();
    auto args = parseArgs(c.words);
    ASSERT_TRUE(args.ok());
    std::ostringstream out;
    Status st = runReplySessionCommand(*client_, *args, out);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.err);
    EXPECT_EQ(server_.requests().size(), c.err.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace aq
