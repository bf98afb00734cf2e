/*
 * Runs the self-test operations against a LocalService and checks the returned view, the exact
 * error text and the checkpoint record on disk. The fixture sets up a profile that requires the
 * self-test; the tests then take its record from create through receive and model to confirm,
 * injecting failures or rewriting event answers on the way. The record carries the state from one
 * call to the next, so what begin, complete or retry does depends on what the call before it
 * saved. The last test goes through the same steps by way of the named operations and the command
 * line.
 */
#include "client/bridges/self_test_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "client/core/operations.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using testing::LocalService;
using testing::ScopedEnv;
using testing::TempDir;

// Ends the error text when the record can still move forward by itself: pending at create, or a
// saved reply waiting at confirm.
const char* const kPausedRetry =
    "normal bridge delivery is paused. Restart the bridge to retry receipt/confirmation only; a "
    "saved model result will not be generated again";
// Ends the error text when another begin cannot help, as with a running or failed test: only an
// explicit retry starts over.
const char* const kPausedInspect =
    "normal bridge delivery is paused. Inspect self-test status; stop the bridge and use self-test "
    "retry explicitly before restarting";

// Gives each test its own home, service and client. Calls share state through the record file and
// the service, not through the client.
class SelfTestTest : public ::testing::Test {
 protected:
  // The profile must come back with SelfTestRequired set, because begin and status answer
  // not_required without it and write no record.
  void SetUp() override {
    dir_ = *profileDir("default");
    auto p = setup(dir_, svc_.url(), svc_.createInvitation());
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_TRUE(p->SelfTestRequired);
    client_.emplace(*Client::make(*p));
  }

  // Reads the file afresh on each call, so it shows what the last operation saved. The results are
  // dereferenced unchecked: call it only once a record exists.
  json::Value record() const { return *json::parse(*platform::readFile(selfTestPath(dir_))); }
  std::string recordText() const { return *platform::readFile(selfTestPath(dir_)); }
  // A missing member and one that is not a string both give an empty string. To prove that a
  // member is absent, use record().find() instead.
  std::string field(const char* key) const {
    json::Value r = record();
    const json::Value* v = r.find(key);
    return v && v->isString() ? v->asString() : "";
  }
  // Looks at the newest test only, and gives 0 when there is none. The snapshot is kept in a local
  // because tests refers into it.
  int64_t confirmations() const {
    const json::Value snapshot = svc_.selftestState();
  const json::Value& tests = *snapshot.find("self_tests");
    return tests.items().empty() ? 0 : *tests.items().back().find("confirmations")->asInt64();
  }
  // Changes the challenge event as the service sends it.
  void rewriteChallenge(std::function<void(json::Value& event)> change) {
    // The change is captured by copy, since the service calls it after this function has returned.
    // The type is matched before the change runs, so a change may replace the type itself.
    svc_.rewriteAnswers("GET", "/v1/events", [change](json::Value& body) {
      for (auto& e : body.find("items")->items()) {
        if (e.find("type")->asString() == "agent.self_test") change(e);
      }
    });
  }
  std::string errorText(const SelfTestOutcome& o) { return o.error ? o.error->message() : ""; }

  // The order of these members matters: env_ takes its value from home_.path(), so home_ must be
  // built first. Destruction runs in reverse, so the directory object outlives the environment
  // setting and the service.
  TempDir home_;
  ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  LocalService svc_;
  std::string dir_;
  // Empty until SetUp, as a client can be made only from the profile that setup returns.
  std::optional<Client> client_;
};

// Follows one test from begin to passed, then checks that a passed record is final.
TEST_F(SelfTestTest, BeginHandsOutThePromptOnceAndCompletePasses) {
  SelfTestOutcome begun = beginSelfTest(*client_, dir_, "codex");
  ASSERT_FALSE(begun.error) << errorText(begun);
  EXPECT_EQ(begun.view.State, "running");
  EXPECT_EQ(begun.view.Stage, "model");
  EXPECT_TRUE(begun.view.RunModel);
  EXPECT_FALSE(begun.view.Prompt.empty());
  EXPECT_TRUE(begun.view.Required);
  EXPECT_EQ(field("runtime"), "codex");
  EXPECT_EQ(field("client_test_id").size(), 53u);

  // A second begin only reports the running record: the model never runs twice.
  SelfTestOutcome again = beginSelfTest(*client_, dir_, "codex");
  EXPECT_FALSE(again.view.RunModel);
  EXPECT_EQ(again.view.Code, "model_result_unknown");
  // The parentheses are empty because the record holds no code. The view's model_result_unknown is
  // added for the caller and, as the next check shows, is not saved.
  EXPECT_EQ(errorText(again), std::string("self-test running at model (); ") + kPausedInspect);
  EXPECT_EQ(record().find("code"), nullptr);

  SelfTestOutcome done = completeSelfTestForID(*client_, dir_, begun.view.TestID, "I am ready.");
  ASSERT_FALSE(done.error) << errorText(done);
  // The whole text is compared, so this also pins the member order and that the empty prompt and
  // code are left out.
  EXPECT_EQ(json::write(done.view.toJSON()),
            R"({"test_id":")" + begun.view.TestID + R"(","state":"passed","run_model":false,"stage":"complete","runtime":"codex","required":true,"completed_at":")" +
                field("completed_at") + "\"}");
  EXPECT_EQ(confirmations(), 1);

  // Clearing the request log here lets the empty log below prove that the same reply, a different
  // reply and another begin are all answered from the passed record, without asking the service.
  svc_.clearRequests();
  EXPECT_FALSE(completeSelfTest(*client_, dir_, "I am ready.").error);
  SelfTestOutcome other = completeSelfTest(*client_, dir_, "Something else");
  EXPECT_EQ(errorText(other), "self-test is already passed with a different saved reply; result was not replaced");
  EXPECT_EQ(beginSelfTest(*client_, dir_, "manual").view.State, "passed");
  EXPECT_TRUE(svc_.lastRequests().empty());
  EXPECT_EQ(field("state"), "passed");
  SelfTestOutcome wrongID = completeSelfTestForID(*client_, dir_, "selftest_other", "I am ready.");
  EXPECT_EQ(errorText(wrongID), "self-test ID does not match the current local challenge; result was not submitted");
}

// Handing back under another test ID changes nothing. With the right ID the record returns to
// pending, and the next begin gives out the same prompt and test ID, so no new test is created.
TEST_F(SelfTestTest, ReturnedChallengeIsHandedOutAgain) {
  SelfTestOutcome begun = beginSelfTest(*client_, dir_, "codex");
  ASSERT_TRUE(begun.view.RunModel);
  ASSERT_TRUE(returnSelfTestChallenge(*client_, dir_, "selftest_other").ok());
  EXPECT_EQ(field("state"), "running");
  ASSERT_TRUE(returnSelfTestChallenge(*client_, dir_, begun.view.TestID).ok());
  EXPECT_EQ(field("state"), "pending");
  EXPECT_EQ(field("stage"), "receive");
  EXPECT_EQ(field("code"), "preflight_unavailable");
  SelfTestOutcome again = beginSelfTest(*client_, dir_, "codex");
  ASSERT_FALSE(again.error) << errorText(again);
  EXPECT_TRUE(again.view.RunModel);
  EXPECT_EQ(again.view.Prompt, begun.view.Prompt);
  EXPECT_EQ(again.view.TestID, begun.view.TestID);
}

// Status before the first begin reports waiting_bridge. With the flag off, begin and status both
// succeed with not_required, and the final check shows that none of these calls created a record.
TEST_F(SelfTestTest, ProfilesWithoutTheFlagAreNotRequired) {
  EXPECT_EQ(statusSelfTest(*client_, dir_).view.State, "waiting_bridge");
  Profile p = client_->profile();
  p.SelfTestRequired = false;
  Client optional = *Client::make(p);
  for (const SelfTestOutcome& o : {beginSelfTest(optional, dir_, "manual"), statusSelfTest(optional, dir_)}) {
    EXPECT_FALSE(o.error);
    EXPECT_EQ(json::write(o.view.toJSON()), R"({"state":"not_required","run_model":false,"stage":"not_run","required":false})");
  }
  EXPECT_FALSE(platform::isRegularFile(selfTestPath(dir_)));
}

TEST_F(SelfTestTest, FailedCreateIsRepeatedWithTheSameKey) {
  svc_.injectFailure({"POST", "/v1/agent-self-tests", 503, "service_busy", 1, false});
  SelfTestOutcome first = beginSelfTest(*client_, dir_, "manual");
  EXPECT_EQ(errorText(first), std::string("self-test pending at create (service_busy); ") + kPausedRetry);
  // The key is already on disk although the create failed, which is what lets the next begin
  // repeat the request with it.
  std::string key = field("client_test_id");
  EXPECT_EQ(field("code"), "service_busy");
  SelfTestOutcome second = beginSelfTest(*client_, dir_, "manual");
  ASSERT_FALSE(second.error) << errorText(second);
  EXPECT_EQ(second.view.State, "running");
  EXPECT_EQ(field("client_test_id"), key);
  for (const auto& r : svc_.lastRequests()) {
    if (r.method == "POST" && r.path == "/v1/agent-self-tests") {
      EXPECT_EQ(json::parse(r.body)->find("client_test_id")->asString(), key);
    }
  }
}

// Checks which challenge events begin accepts. A prompt of 16384 bytes equals kSelfTestPromptMax
// and passes; one byte more is refused.
TEST_F(SelfTestTest, ChallengeChecks) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    bool handedOut;
  };
  const Case cases[] = {
      {"prompt of 16384 bytes", [](json::Value& e) { e.find("data")->set("prompt", std::string(16384, 'p')); }, true},
      {"prompt of 16385 bytes", [](json::Value& e) { e.find("data")->set("prompt", std::string(16385, 'p')); }, false},
      {"blank prompt", [](json::Value& e) { e.find("data")->set("prompt", " \t\n"); }, false},
      // (the agent's own conversation: events of unknown ones never arrive)
      {"in a conversation", [this](json::Value& e) { e.set("conversation_id", client_->profile().ConversationID); }, false},
      {"other test", [](json::Value& e) { e.find("data")->set("test_id", "selftest_999"); }, false},
      {"other type", [](json::Value& e) { e.set("type", "agent.self_test_v2"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh record, as the one before left it running or failed and begin would
    // only report that. On the first pass there is no record yet, and retry accepts that too.
    ASSERT_FALSE(retrySelfTest(*client_, dir_, "manual").error);
    rewriteChallenge(c.change);
    SelfTestOutcome o = beginSelfTest(*client_, dir_, "manual");
    if (c.handedOut) {
      EXPECT_FALSE(o.error) << errorText(o);
      EXPECT_EQ(o.view.Prompt.size(), 16384u);
    } else {
      // A challenge that arrives but does not fit fails the test for good. One that does not
      // arrive leaves it pending, as ChallengeNotFoundStaysPending shows.
      EXPECT_EQ(o.view.State, "failed");
      EXPECT_EQ(o.view.Code, "invalid_challenge");
      EXPECT_EQ(errorText(o), std::string("self-test failed at receive (invalid_challenge); ") + kPausedInspect);
    }
    // Takes the rewrite off, so that the next case starts from the event as the service sends it.
    svc_.rewriteAnswers("GET", "/v1/events", nullptr);
  }
}

// Drops the challenge from the event answers. Begin gives up after 32 requests, the value of
// kSelfTestReceiveRounds, and leaves the record pending so that a later begin can go on.
TEST_F(SelfTestTest, ChallengeNotFoundStaysPending) {
  svc_.rewriteAnswers("GET", "/v1/events", [](json::Value& body) {
    auto& items = body.find("items")->items();
    std::vector<json::Value> kept;
    for (auto& e : items) {
      if (e.find("type")->asString() != "agent.self_test") kept.push_back(e);
    }
    items = kept;
  });
  SelfTestOutcome o = beginSelfTest(*client_, dir_, "manual");
  EXPECT_EQ(o.view.State, "pending");
  EXPECT_EQ(o.view.Code, "challenge_not_received");
  EXPECT_EQ(svc_.requestCount("GET", "/v1/events"), 32u);
  svc_.rewriteAnswers("GET", "/v1/events", nullptr);
  // The next begin receives the same challenge.
  EXPECT_TRUE(beginSelfTest(*client_, dir_, "manual").view.RunModel);
}

TEST_F(SelfTestTest, ConfirmationFailures) {
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  std::string path = "/v1/agent-self-tests/" + field("test_id") + "/complete";
  // The code Server-Error does not reach the user: confirmation_failed stands in for it, while
  // service_busy and test_expired are shown as sent.
  svc_.injectFailure({"POST", path, 500, "Server-Error", 1, false});
  SelfTestOutcome o = completeSelfTest(*client_, dir_, "ok reply");
  EXPECT_EQ(errorText(o), std::string("self-test reply at confirm (confirmation_failed); ") + kPausedRetry);
  // The reply is on disk although the confirmation failed. The service may or may not have taken
  // it, so from here on only this same text may be sent.
  EXPECT_EQ(field("reply"), "ok reply");
  // A different reply cannot replace an uncertain completion.
  EXPECT_EQ(errorText(completeSelfTest(*client_, dir_, "new reply")),
            "saved self-test reply differs; cannot replace an uncertain completion");
  // Begin sends the saved reply again.
  SelfTestOutcome resumed = beginSelfTest(*client_, dir_, "manual");
  ASSERT_FALSE(resumed.error) << errorText(resumed);
  EXPECT_EQ(resumed.view.State, "passed");
  EXPECT_EQ(json::parse(svc_.lastRequests(1)[0].body)->find("reply")->asString(), "ok reply");

  // Retry also replaces a passed test. The new one has its own test ID, so the path below is built
  // again from the record.
  ASSERT_FALSE(retrySelfTest(*client_, dir_, "manual").error);
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  // Unlike the 500 above, test_expired ends the test: the record goes to failed instead of keeping
  // the reply for another confirmation.
  svc_.injectFailure({"POST", "/v1/agent-self-tests/" + field("test_id") + "/complete", 410, "test_expired", 1, false});
  SelfTestOutcome gone = completeSelfTest(*client_, dir_, "late");
  EXPECT_EQ(gone.view.State, "failed");
  EXPECT_EQ(gone.view.Code, "test_expired");
}

// A reply of 65537 bytes is one over kSelfTestReplyMax and fails the test at model, so a retry and
// a new begin are needed before the exact limit of 65536 can be tried.
TEST_F(SelfTestTest, ReplyLimits) {
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  SelfTestOutcome tooLong = completeSelfTest(*client_, dir_, std::string(65537, 'r'));
  EXPECT_EQ(tooLong.view.Code, "empty_or_oversized_reply");
  EXPECT_EQ(tooLong.view.Stage, "model");
  ASSERT_FALSE(retrySelfTest(*client_, dir_, "manual").error);
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  SelfTestOutcome exact = completeSelfTest(*client_, dir_, std::string(65536, 'r'));
  EXPECT_FALSE(exact.error) << errorText(exact);
  // An ID of 129 bytes or of blanks only is refused with an empty view, although a passed record
  // is there to report.
  for (std::string id : {std::string(129, 'i'), std::string("   ")}) {
    SelfTestOutcome refused = completeSelfTestForID(*client_, dir_, id, "x");
    EXPECT_EQ(errorText(refused), "a valid current test_id is required");
    EXPECT_TRUE(refused.view.State.empty());
  }
}

TEST_F(SelfTestTest, FailAndRetry) {
  // With no record, a well-formed stage gives "has not begun", but the capital in Model is
  // reported first: the arguments are checked before the record.
  EXPECT_EQ(errorText(failSelfTest(*client_, dir_, "model", "x")), "self-test has not begun");
  EXPECT_EQ(errorText(failSelfTest(*client_, dir_, "Model", "x")),
            "self-test stage/code must be short identifiers, never raw model output or logs");
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "codex").error);
  // Recording a failure is itself a success, so there is no error here even though the view says
  // failed.
  SelfTestOutcome failed = failSelfTest(*client_, dir_, "host", "codex_execution_failed");
  EXPECT_FALSE(failed.error);
  EXPECT_EQ(failed.view.State, "failed");
  std::string old = recordText();

  {
    // Holds the bridge lock as a running bridge would. The inner block ends before the next
    // retries, which need the lock to be free.
    auto bridge = lockNamed(dir_, kBridgeLock, true);
    ASSERT_TRUE(bridge.ok());
    EXPECT_EQ(errorText(retrySelfTest(*client_, dir_, "")), "stop the running bridge before self-test retry");
  }
  EXPECT_EQ(errorText(retrySelfTest(*client_, dir_, "9bad")), "invalid self-test runtime");
  // An empty runtime becomes manual; the codex of the replaced record is not carried over.
  SelfTestOutcome fresh = retrySelfTest(*client_, dir_, "");
  ASSERT_FALSE(fresh.error) << errorText(fresh);
  EXPECT_EQ(fresh.view.State, "pending");
  EXPECT_EQ(fresh.view.Stage, "create");
  EXPECT_EQ(fresh.view.Runtime, "manual");
  // The replaced record is kept whole in the previous file. The new one has a new key and no
  // test_id, since nothing has been created at the service yet.
  EXPECT_EQ(json::parse(*platform::readFile(dir_ + "/self-test-previous.json")).value(), *json::parse(old));
  EXPECT_NE(field("client_test_id"), json::parse(old)->find("client_test_id")->asString());
  EXPECT_EQ(record().find("test_id"), nullptr);

  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  ASSERT_FALSE(completeSelfTest(*client_, dir_, "fine").error);
  EXPECT_EQ(errorText(failSelfTest(*client_, dir_, "model", "failed")),
            "cannot fail a passed test or replace its saved reply");
}

// A record that cannot be accepted must survive every operation byte for byte, so that it can
// still be inspected.
TEST_F(SelfTestTest, RefusedRecordsAreNeverTouched) {
  ASSERT_FALSE(beginSelfTest(*client_, dir_, "manual").error);
  const std::string good = recordText();
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    std::string text;
  };
  const std::string identity =
      "self-test state is invalid or belongs to another identity; preserve it for inspection";
  // The identity checks come before the state check: a record with both an odd state and no key
  // gets the identity text.
  const Case cases[] = {
      {"other device", [](json::Value& r) { r.set("device", "device-x"); }, identity},
      {"other server", [](json::Value& r) { r.set("server", "http://127.0.0.1:1"); }, identity},
      {"version 2", [](json::Value& r) { r.set("version", 2); }, identity},
      {"no key", [](json::Value& r) { r.set("client_test_id", ""); }, identity},
      {"odd state", [](json::Value& r) { r.set("state", "paused"); }, "invalid self-test checkpoint; state retained"},
      {"odd state, no key", [](json::Value& r) { r.set("state", "paused"); r.set("client_test_id", ""); }, identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value r = *json::parse(good);
    c.change(r);
    std::string bytes = json::write(r);
    testing::writeFileOrDie(selfTestPath(dir_), bytes);
    // The five operations run in turn on the same bytes, retry included, so an unreadable record
    // cannot be cleared by retrying.
    for (const SelfTestOutcome& o :
         {beginSelfTest(*client_, dir_, "manual"), statusSelfTest(*client_, dir_), completeSelfTest(*client_, dir_, "x"),
          failSelfTest(*client_, dir_, "model", "failed"), retrySelfTest(*client_, dir_, "manual")}) {
      EXPECT_EQ(errorText(o), c.text);
    }
    EXPECT_EQ(recordText(), bytes);
  }
  // Not a regular file: a link to a good record is refused and left alone.
  testing::writeFileOrDie(dir_ + "/elsewhere.json", good);
  ASSERT_TRUE(platform::removeFile(selfTestPath(dir_)).ok());
  ASSERT_EQ(::symlink((dir_ + "/elsewhere.json").c_str(), selfTestPath(dir_).c_str()), 0);
  SelfTestOutcome linked = statusSelfTest(*client_, dir_);
  EXPECT_TRUE(linked.error && linked.error->is(platform::kNotRegularFile));
  EXPECT_TRUE(platform::isSymlink(selfTestPath(dir_)));
  // Unknown members are ignored.
  ASSERT_TRUE(platform::removeFile(selfTestPath(dir_)).ok());
  json::Value extra = *json::parse(good);
  // Extra members pass under version 1, whereas a changed version number is refused above.
  extra.set("future_member", 1);
  testing::writeFileOrDie(selfTestPath(dir_), json::write(extra));
  EXPECT_FALSE(statusSelfTest(*client_, dir_).error);
}

TEST_F(SelfTestTest, OperationsAndCommand) {
  // Without a runtime argument the operation records custom; the command line records manual, as
  // checked further down.
  auto begun = perform(*client_, dir_, "self_test_begin", json::Value::object());
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  EXPECT_EQ(field("runtime"), "custom");
  // The string "true" does not count as consent: authorized has to be the boolean.
  auto retry = perform(*client_, dir_, "self_test_retry", *json::parse(R"({"authorized":"true"})"));
  EXPECT_EQ(retry.error().message(), "self-test retry requires explicit user authorization (authorized: true)");
  auto complete = perform(*client_, dir_, "self_test_complete", *json::parse(R"({"reply":"x"})"));
  EXPECT_EQ(complete.error().message(), "test_id is required");

  // Runs one command line and returns its error text, or an empty string on success. What was
  // printed goes to out in both cases. The parse result is dereferenced unchecked, so the words
  // must parse.
  auto cli = [&](std::vector<std::string> words, std::string& out) {
    auto args = parseArgs(words);
    std::ostringstream o;
    Status st = runSelfTestCommand(*client_, dir_, *args, o);
    out = o.str();
    return st.ok() ? std::string() : st.error().message();
  };
  std::string out;
  std::string big = home_.sub("big.txt");
  testing::writeFileOrDie(big, std::string(65537, 'x'));
  const std::string before = recordText();
  EXPECT_EQ(cli({"self-test", "complete", "--reply-file", big}, out), "invalid or oversized self-test reply file");
  EXPECT_EQ(cli({"self-test", "complete", "--reply-file", home_.sub("none")}, out), "cannot read self-test reply file");
  EXPECT_EQ(cli({"self-test", "complete"}, out),
            "self-test complete requires --reply-file TEXT or --json-file containing {reply}");
  std::string bad = home_.sub("bad.json");
  testing::writeFileOrDie(bad, "{");
  EXPECT_EQ(cli({"self-test", "complete", "--json-file", bad}, out), "invalid self-test reply JSON");
  // The lone brace that is refused as JSON will do as plain reply text, so here only the test ID
  // is at fault.
  EXPECT_EQ(cli({"self-test", "complete", "--reply-file", bad, "--test-id", std::string(129, 't')}, out),
            "a valid current test_id is required");
  EXPECT_EQ(cli({"self-test"}, out), "self-test requires begin, status, complete, fail or retry");
  EXPECT_EQ(cli({"self-test", "restart"}, out), "unknown self-test operation");
  // None of the refused commands above may have changed the record, which is still running from
  // the first begin.
  EXPECT_EQ(recordText(), before);

  EXPECT_EQ(cli({"self-test", "retry"}, out), "");
  EXPECT_EQ(cli({"self-test", "begin"}, out), "");
  EXPECT_EQ(field("runtime"), "manual");
  std::string reply = home_.sub("reply.json");
  testing::writeFileOrDie(reply, R"({"reply":"All good.","other":1})");
  EXPECT_EQ(cli({"self-test", "complete", "--json-file", reply}, out), "");
  EXPECT_EQ(field("reply"), "All good.");
  EXPECT_NE(out.find(R"("state":"passed")"), std::string::npos);
  // A failing operation prints its view and fails too.
  EXPECT_EQ(cli({"self-test", "fail", "--stage", "model", "--code", "failed"}, out),
            "cannot fail a passed test or replace its saved reply");
  EXPECT_NE(out.find(R"("state":"passed")"), std::string::npos);
}

}  // namespace
}  // namespace aq
