// The message loop against the local service: batches and the merge window,
// which messages are answered, delivery and its receipts and histories, and
// for every step of the exactly-once chain, what a crash right after it
// leaves and what the next start makes of that.
#include "client/bridges/message_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/failure_codes.h"
#include "client/bridges/codex_bridge.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/service_errors.h"
#include "client/core/fixed_errors.h"
#include "client/core/inbox.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/codex_bridge_fixtures.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"
#include "testing/support/service_agents.h"

namespace aq::bridges {
namespace {

using namespace std::chrono_literals;
using aq::testing::ServiceAgent;
using aq::testing::enrolServiceAgent;
using aq::testing::LocalService;

// A field that is missing, or that isn't a string, reads as "". A comparison with a real value
// then just fails, with no null check at the call site.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.isObject() ? v.find(key) : nullptr;
  return m != nullptr && m->isString() ? m->asString() : "";
}

// A manual clock that tells the test about every wait, so that messages can
// arrive at set moments of a merge window and waits can be checked.
class HookedClock final : public Clock {
 public:
  TimePoint now() override { return inner_.now(); }
  // The order matters. The step is recorded and the manual time moved on first, so that the hook
  // sees the total with this step included. The token is read again after the hook because the
  // hook itself may cancel it, and the wait must then report the cancellation at once.
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    steps.push_back(d);
    bool cancelled = inner_.sleepFor(d, cancel);
    if (onSleep) onSleep(inner_.slept());
    return cancelled || (cancel != nullptr && cancel->cancelled());
  }
  std::chrono::nanoseconds slept() const { return inner_.slept(); }

  // Receives the total time slept since the clock was made, not the length of the last step. A
  // case can therefore say "once 1 s has passed" whatever the step size.
  std::function<void(std::chrono::nanoseconds elapsed)> onSleep;
  std::vector<std::chrono::nanoseconds> steps;

 private:
  aq::testing::ManualClock inner_{TimePoint(std::chrono::seconds(1'800'000'000))};
};

// One batch as the runner saw it: the ids of its messages.
using RunRecord = std::vector<std::string>;

// A case drives real bridges against one local service, but with a runner of its own in place of
// Codex. A crash is played by ending a pass early and calling start() again on the same directory,
// so what the second bridge knows comes from the files and the service. The bridges are declared
// after the service, the directory and the clock, and so are destroyed before them.
class MessageLoopTest : public ::testing::Test {
 public:  // the cases' own helpers use the fixture too
  void SetUp() override {
    agent = enrolServiceAgent(svc, "loop-0");
    team = svc.teamConversationId();
  }

  // A new agent on a new profile: nothing of what earlier cases posted or
  // kept reaches it.
  void freshAgent() {
    // The old bridges work on files in the old directory, so they go before that directory is
    // replaced below.
    stopAll();
    runs.clear();
    statusLines.clear();
    dir = std::make_unique<aq::testing::TempDir>();
    // The service outlives the agents, so each needs a name of its own. SetUp took "loop-0"; the
    // counter is raised before use, which makes the first fresh agent "loop-1".
    agent = enrolServiceAgent(svc, "loop-" + std::to_string(++agents));
  }

  // An empty primary stands for the agent's direct conversation. The default window of zero turns
  // merging off, so a case that wants a merged batch has to pass a window.
  CodexBridgeOptions options(std::string primary = {}, std::vector<std::string> ids = {},
                             std::chrono::milliseconds window = 0ms, std::string scope = "explicit") {
    CodexBridgeOptions o;
    o.Workspace = "/workspace";
    o.Conversation = primary.empty() ? agent.direct : primary;
    o.ConversationIDs = std::move(ids);
    o.Sandbox = "read-only";
    o.ConversationScope = std::move(scope);
    o.MergeWindow = window;
    return o;
  }

  // A bridge as a start opens it: a fresh record on the files the last one
  // left. Its runs go through `runner`.
  CodexBridge& start(const CodexBridgeOptions& o) { return start(o, clock); }
  // Each call opens the same directory, so a second bridge takes up what the first one saved. The
  // first stays in the list, idle, until stopAll(). The returned reference holds until then,
  // because the list owns the bridges through pointers and may grow without moving them.
  CodexBridge& start(const CodexBridgeOptions& o, Clock& waits) {
    Result<std::unique_ptr<CodexBridge>> b = CodexBridge::open(Client::make(agent.profile).value(), dir->path(),
                                                               [this](const std::string& line) {
                                                                 statusLines.push_back(line);
                                                                 if (onStatus) onStatus();
                                                               },
                                                               o, waits);
    EXPECT_TRUE(b.ok()) << b.error().message();
    // There is no bridge to return a reference to, and an EXPECT alone would let the case run on,
    // so the whole test program ends here.
    if (!b.ok()) std::abort();
    bridges.push_back(std::move(b).value());
    CodexBridge& bridge = *bridges.back();
    // The loop would call executeModeBatch if this were left empty. The lambda captures the bridge
    // by reference, which is why it is set only after the bridge has its final place on the heap.
    bridge.loop().runBatch = [this, &bridge](const std::shared_ptr<CancelToken>& ctx,
                                      const std::vector<CodexBridgeMessage>& messages, bool) {
      RunRecord ids;
      for (const CodexBridgeMessage& m : messages) ids.push_back(m.id);
      // Recorded before the runner is called, so a run that fails or is cut off counts too. Cases
      // that expect no second run rely on this.
      runs.push_back(ids);
      // `runner` is looked up at each call, so a case may swap it between two passes of the same
      // bridge.
      return runner(bridge, ctx, messages);
    };
    return bridge;
  }

  Status pass(CodexBridge& b) {
    // A cancelled token stays cancelled, so each pass gets a new one. It is kept in the fixture so
    // that a clock hook can cancel the pass that is under way.
    ctx = std::make_shared<CancelToken>();
    return b.loop().poll(ctx);
  }

  // Success, or the failure with this identity.
  static void expectResult(const Status& s, const ErrorIdentity* failure) {
    // A null identity means that success is expected. Tables can then hold both kinds of row in
    // one pointer field.
    if (failure == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else if (s.ok()) {
      ADD_FAILURE() << "the pass succeeded; expected " << failure->text;
    } else {
      EXPECT_TRUE(s.error().is(*failure)) << s.error().message();
    }
  }

  // Ends every bridge, which waits for their final activity senders.
  void stopAll() { bridges.clear(); }

  std::string human(const std::string& conversation, const std::string& text) {
    json::Value m = svc.postAsHuman(conversation, text);
    EXPECT_FALSE(m.isNull());
    return str(m, "id");
  }

  // A message.created event as the service would send it, with any sender.
  int64_t rawMessageEvent(const std::string& conversation, const std::string& id, const std::string& sender,
                          const std::string& senderKind = "human", const std::string& clientID = {}) {
    json::Value data = json::Value::object();
    data.set("id", id);
    data.set("conversation_id", conversation);
    data.set("sender_id", sender);
    data.set("sender_kind", senderKind);
    // Left out when empty, so that the event has no such field at all instead of an empty one.
    if (!clientID.empty()) data.set("client_message_id", clientID);
    json::Value text = json::Value::object();
    text.set("text", "raw " + id);
    data.set("body", text);
    return controlEvent("message.created", conversation, data);
  }

  // Puts an event of any type straight into the service's stream, including ones that no ordinary
  // post would produce, and returns its event id, or -1 if the answer's id is not an integer.
  int64_t controlEvent(const std::string& type, const std::string& conversation, const json::Value& data) {
    json::Value body = json::Value::object();
    body.set("type", type);
    body.set("conversation_id", conversation);
    body.set("data", data);
    // A profile with only the server address: the control endpoint is called without an agent's
    // token.
    Profile anon;
    anon.ServerURL = svc.url();
    json::Value answer;
    Status s = Client::make(anon).value().json("POST", "/_emulator/events", &body, &answer);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return answer.find("id")->asInt64().value_or(-1);
  }

  // The id of the event that brought a message.
  int64_t eventOf(const std::string& messageID) {
    // Held in a local because the loop walks references into it; a temporary could be gone before
    // the first turn of the loop.
    const json::Value snapshot = svc.snapshot();
    for (const json::Value& e : snapshot.find("events")->items()) {
      const json::Value* data = e.find("data");
      if (data != nullptr && str(*data, "id") == messageID) return e.find("id")->asInt64().value_or(-1);
    }
    ADD_FAILURE() << "no event for " << messageID;
    return -1;
  }

  // Decodes the state file itself and not the ledger's copy in memory. What a case checks here is
  // what the next start would find after a crash.
  CodexBridgeState disk(const CodexBridge& b) {
    CodexBridgeState s;
    Result<std::string> text = platform::readFile(b.ledger().statePath());
    EXPECT_TRUE(text.ok());
    EXPECT_TRUE(json::decode(text.value(), s, json::kLenient).ok());
    return s;
  }

  // Any failure to read the file counts as "no receipt", so the cases can test for absence and for
  // content through one call.
  std::optional<CodexReceipt> receipt(const CodexBridge& b, const std::string& messageID) {
    CodexReceipt r;
    if (!readLedgerFile(b.ledger().receiptPath(messageID), r).ok()) return std::nullopt;
    return r;
  }

  // What the service holds under a client message id of the bridge.
  LocalService::ClientMessageCount replies(std::string_view prefix, const std::string& firstID) {
    // The result has two counts that differ on purpose: `posts` are the requests carried out,
    // `messages` what the service holds. A post repeated under the same client message id raises
    // the first and not the second.
    return svc.clientMessageCount(std::string(prefix) + firstID);
  }

  // The message the service holds under a client message id; null when none.
  json::Value replyRecord(const std::string& conversation, const std::string& clientID) {
    const json::Value all = svc.messages(conversation);
    for (const json::Value& m : all.items()) {
      if (str(m, "client_message_id") == clientID) return m;
    }
    return json::Value();
  }
  std::string replyText(const std::string& conversation, const std::string& clientID) {
    const json::Value m = replyRecord(conversation, clientID);
    return m.isNull() ? "<none>" : str(*m.find("body"), "text");
  }

  // The final activity phases sent for a source message, in order.
  std::vector<std::string> finalPhases(const std::string& messageID) {
    // The last activity phase of a message is the one sent with seq INT64_MAX; other phases are
    // left out. Its sender runs on its own after the pass, so call stopAll() first, or the request
    // may not have arrived yet.
    std::vector<std::string> out;
    for (const auto& r : svc.lastRequests()) {
      if (r.method != "POST" || !r.path.ends_with("/activity")) continue;
      Result<json::Value> body = json::parse(r.body);
      if (!body.ok() || str(body.value(), "source_message_id") != messageID) continue;
      if (body.value().find("seq")->asInt64().value_or(0) != INT64_MAX) continue;
      out.push_back(str(body.value(), "phase"));
    }
    return out;
  }

  // The readiness of every auto-reply lease claim of the current agent, in order.
  std::vector<bool> leaseClaims() {
    std::vector<bool> out;
    for (const auto& r : svc.lastRequests()) {
      if (r.method != "POST" || r.path != "/v1/agent-reply-session") continue;
      // The service keeps the requests of earlier agents as well. Without the token check, a later
      // row of a table would count the claims of the rows before it.
      if (r.header("Authorization") != "Bearer " + agent.profile.Token) continue;
      Result<json::Value> body = json::parse(r.body);
      const json::Value* ready = body.ok() ? body.value().find("ready") : nullptr;
      out.push_back(ready != nullptr && ready->isBool() && ready->asBool());
    }
    return out;
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const std::string& line : statusLines) out.push_back(str(json::parse(line).value(), "status"));
    return out;
  }

  LocalService svc;
  std::unique_ptr<aq::testing::TempDir> dir = std::make_unique<aq::testing::TempDir>();
  ServiceAgent agent;
  int agents = 0;
  // Called right after a status line has been stored, from inside the pass, so a case can look at
  // the files at that very moment.
  std::function<void()> onStatus;
  std::string team;
  HookedClock clock;
  std::shared_ptr<CancelToken> ctx;
  std::vector<std::unique_ptr<CodexBridge>> bridges;
  std::vector<std::string> statusLines;
  std::vector<RunRecord> runs;
  std::function<Result<std::string>(CodexBridge&, const std::shared_ptr<CancelToken>&,
                                    const std::vector<CodexBridgeMessage>&)>
      runner = [](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
        return Result<std::string>(std::string("answer"));
      };
};

// ---------------------------------------------------------------------------
// Batches and the merge window

TEST_F(MessageLoopTest, MessagesOneSecondApartMakeOneBatchWithOneReply) {
  const std::string first = human(agent.direct, "first question");
  std::string second;
  // Runs after every wait of the merge window. With steps of 200 ms, the fifth brings the total to
  // 1 s and posts the second message. The empty() check keeps later steps from posting more.
  clock.onSleep = [&](std::chrono::nanoseconds elapsed) {
    if (second.empty() && elapsed >= 1s) second = human(agent.direct, "second question");
  };
  CodexBridge& b = start(options({}, {}, 4000ms));
  Status s = pass(b);
  ASSERT_TRUE(s.ok()) << s.error().message();

  ASSERT_EQ(runs, (std::vector<RunRecord>{{first, second}}));
  // The window was waited out in steps the event source can bear.
  EXPECT_GE(clock.slept(), 4s);
  for (auto step : clock.steps) EXPECT_LE(step, 200ms);

  // The reply is keyed to the first message of the batch. The second gets a receipt but no reply
  // of its own, hence the count of zero below.
  EXPECT_EQ(replies(kCodexReplyIDPrefix, first).messages, 1);
  EXPECT_EQ(replies(kCodexReplyIDPrefix, second).messages, 0);
  EXPECT_EQ(replyText(agent.direct, "codex-reply:" + first), "answer");

  const CodexBridgeState st = disk(b);
  ASSERT_FALSE(st.pending.has_value());
  for (const std::string& id : {first, second}) {
    std::optional<CodexReceipt> r = receipt(b, id);
    ASSERT_TRUE(r) << id;
    // Both receipts carry the event of the batch's last message, where the cursor now stands, and
    // not each message's own event.
    EXPECT_EQ(r->event_id, st.cursor);
    EXPECT_TRUE(r->sent);
    EXPECT_EQ(r->outcome, "replied");
  }
  ASSERT_EQ(st.history.size(), 1u);
  const CodexBridgeTurn& turn = st.history[0];
  EXPECT_EQ(turn.message_id, first);
  EXPECT_EQ(turn.sender_id, svc.managerId());
  EXPECT_FALSE(turn.sender_name.empty());
  EXPECT_EQ(turn.reply, "answer");
  EXPECT_FALSE(turn.skipped);
  // Bodies keep their own line breaks; each message of the turn is numbered.
  const std::size_t nl = turn.input.find("\n[2] ");
  // `nl` is the line break that separates the two numbered messages. Everything before it belongs
  // to [1], everything after it to [2], which lets the checks below place each question in its own
  // part.
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(turn.input.starts_with("[1] {")) << turn.input;
  EXPECT_NE(turn.input.substr(0, nl).find("first question"), std::string::npos);
  EXPECT_TRUE(turn.input.substr(nl + 1).starts_with("[2] {")) << turn.input;
  EXPECT_EQ(turn.input.find("[3] "), std::string::npos);
  EXPECT_NE(turn.input.find("second question", nl), std::string::npos);
  ASSERT_TRUE(st.histories.has_value());
  // `history` mirrors the entry of the primary conversation in `histories`; here that is the
  // direct conversation.
  EXPECT_EQ(st.histories->at(agent.direct), st.history);
  EXPECT_EQ(statuses(), std::vector<std::string>{"replied"});
}

TEST_F(MessageLoopTest, WithoutMergingEachMessageIsItsOwnBatch) {
  const std::string first = human(agent.direct, "one");
  const std::string second = human(agent.direct, "two");
  // --merge-messages false is a window of zero.
  Result<CodexBridgeOptions> parsed = parseCodexBridgeOptions(
      Client::make(agent.profile).value(), "p",
      {{"workspace", dir->path()}, {"conversation-id", agent.direct}, {"merge-messages", "false"},
       {"codex-path", AQ_FAKE_CODEX}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The case takes its window from the parsed options, so it covers the command line flag and the
  // loop's behaviour together.
  ASSERT_EQ(parsed.value().MergeWindow, 0ms);

  CodexBridge& b = start(options({}, {}, parsed.value().MergeWindow));
  ASSERT_TRUE(pass(b).ok());
  EXPECT_EQ(runs, (std::vector<RunRecord>{{first}, {second}}));
  // Not a single wait: with a window of zero the loop doesn't linger even briefly for a further
  // message.
  EXPECT_EQ(clock.slept(), 0ns);
  EXPECT_EQ(replies(kCodexReplyIDPrefix, first).messages, 1);
  EXPECT_EQ(replies(kCodexReplyIDPrefix, second).messages, 1);
  EXPECT_EQ(disk(b).history.size(), 2u);
}

// What may join a batch: each row has a message of the first conversation,
// an intruder and another message of the first conversation, all waiting
// when the pass begins. The intruder closes the first batch at once; the
// rest are answered in the same pass.
TEST_F(MessageLoopTest, MessagesThatCannotJoinCloseTheBatch) {
  struct Case {
    const char* name;
    // Posts the intruder; returns its message id when it must be answered.
    std::function<std::optional<std::string>(MessageLoopTest&)> intrude;
  };
  const std::vector<Case> cases = {
      {"another conversation",
       [](MessageLoopTest& t) { return std::optional<std::string>(t.human(t.team, "to the team")); }},
      {"the agent's own message",
       [](MessageLoopTest& t) {
         // The sender is the bridge's own agent. If such a message were answered, each reply would
         // bring on the next one.
         t.rawMessageEvent(t.agent.direct, "own-1", t.agent.userID, "agent", "own-client-1");
         return std::optional<std::string>();
       }},
      {"a quota notice",
       [](MessageLoopTest& t) {
         t.rawMessageEvent(t.agent.direct, "notice-1", "other-agent", "agent", "quota-notice:x");
         return std::optional<std::string>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs.clear();
    const std::string first = human(agent.direct, "opening");
    const std::optional<std::string> intruder = c.intrude(*this);
    const std::string third = human(agent.direct, "after the intruder");
    CodexBridge& b = start(options({}, {agent.direct, team}, 4000ms));
    ASSERT_TRUE(pass(b).ok());
    // With the team message the expected runs are {first}, {intruder}, {third}. In the other two
    // rows the intruder gets no run, yet it still splits the batch, so first and third stay apart:
    // {first}, {third}.
    std::vector<RunRecord> want = {{first}};
    if (intruder) want.push_back({*intruder});
    want.push_back({third});
    EXPECT_EQ(runs, want);
    EXPECT_FALSE(receipt(b, "own-1"));
    EXPECT_FALSE(receipt(b, "notice-1"));
    // The rows share one agent and one directory. The cursor must end on the third message, or the
    // next row's bridge would read this row's messages again.
    EXPECT_EQ(disk(b).cursor, eventOf(third));
    stopAll();
  }
}

TEST_F(MessageLoopTest, QuotaNoticesOfOtherAgentsAreNeverAnswered) {
  ServiceAgent other = enrolServiceAgent(svc, "other");
  aq::testing::TempDir otherDir;
  auto post = [&](const std::string& clientID, const std::string& text) {
    json::Value args = json::Value::object();
    args.set("conversation_id", team);
    args.set("client_message_id", clientID);
    args.set("text", text);
    Result<json::Value> sent = perform(Client::make(other.profile).value(), otherDir.path(), "send", args);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    return str(sent.value(), "id");
  };
  // Sent by a real second agent, as is the greeting after it, so being from an agent is not what
  // rules a message out. The raw notice in the table above has ordinary text and is passed over
  // too, which shows that the client message id is enough.
  const std::string notice = post("quota-notice:abc", std::string(kQuotaTokenNotice));
  const std::string greeting = post("hello-1", "hello from another agent");

  CodexBridge& b = start(options({}, {agent.direct, team}));
  ASSERT_TRUE(pass(b).ok());
  // Only the greeting ran. The notice before it in the stream must not stop the pass from reaching
  // it.
  EXPECT_EQ(runs, (std::vector<RunRecord>{{greeting}}));
  EXPECT_FALSE(receipt(b, notice));
  EXPECT_EQ(disk(b).cursor, eventOf(greeting));
}

// Events the bridge must not answer: each is passed over (the cursor moves
// past it) without a run, and is not taken up again; a message after it is
// answered as usual.
TEST_F(MessageLoopTest, MessagesPassedOverWithoutARun) {
  struct Posted {
    std::string id;
    int64_t event;
  };
  struct Case {
    const char* name;
    std::function<Posted(MessageLoopTest&)> post;
    // Empty when being passed over must leave no receipt. Of these rows only the one that wrote
    // its own receipt beforehand has one.
    std::optional<std::string> receiptOutcome;  // the receipt it has afterwards
  };
  const std::vector<Case> cases = {
      {"automation paused",
       [](MessageLoopTest& t) {
         EXPECT_TRUE(t.svc.setAutomationPaused(t.agent.direct, true));
         const std::string id = t.human(t.agent.direct, "while paused");
         return Posted{id, t.eventOf(id)};
       },
       std::nullopt},
      {"a conversation outside the scope",
       [](MessageLoopTest& t) {
         const std::string id = t.human(t.team, "to the team");
         return Posted{id, t.eventOf(id)};
       },
       std::nullopt},
      {"already has a receipt",
       [](MessageLoopTest& t) {
         const std::string id = t.human(t.agent.direct, "settled elsewhere");
         CodexReceipt r{id, 1, false, "skipped"};
         // A bridge is opened just to learn where this agent's receipts are kept. The one under
         // test opens the same files afterwards and finds the receipt there.
         EXPECT_TRUE(saveJSON(t.start(t.options()).ledger().receiptPath(id), r).ok());
         return Posted{id, t.eventOf(id)};
       },
       "skipped"},
      {"data that does not decode",
       [](MessageLoopTest& t) {
         json::Value data = json::Value::object();
         // The id is a number where a message has a string, so the event is a message.created that
         // can't be decoded. The cursor must pass it all the same, or the bridge would meet it
         // again in every pass.
         data.set("id", json::Value(int64_t{42}));
         data.set("conversation_id", t.agent.direct);
         return Posted{"42", t.controlEvent("message.created", t.agent.direct, data)};
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshAgent();
    const Posted skipped = c.post(*this);
    CodexBridge& b = start(options());
    ASSERT_TRUE(pass(b).ok());
    EXPECT_TRUE(runs.empty());
    // The cursor stands on the event itself, not before it, and it is on disk. That is what keeps
    // the message from being taken up later.
    EXPECT_EQ(disk(b).cursor, skipped.event);
    // Not later either, once the conversation is open again.
    ASSERT_TRUE(svc.setAutomationPaused(agent.direct, false));
    const std::string answered = human(agent.direct, "answer this one");
    ASSERT_TRUE(pass(b).ok());
    EXPECT_EQ(runs, (std::vector<RunRecord>{{answered}}));
    std::optional<CodexReceipt> r = receipt(b, skipped.id);
    // Two empty optionals compare equal, so this covers both the rows without a receipt and the
    // one whose receipt must be unchanged.
    EXPECT_EQ(r ? std::optional<std::string>(r->outcome) : std::nullopt, c.receiptOutcome);
    EXPECT_EQ(disk(b).cursor, eventOf(answered));
  }
}

// ---------------------------------------------------------------------------
// Outcomes of a run and of its delivery

TEST_F(MessageLoopTest, RunOutcomesAndDelivery) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    // Happens while Codex runs, before the delivery.
    std::function<void(MessageLoopTest&)> meanwhile;
    std::string_view idPrefix;  // empty: nothing posted
    std::string_view posted;
    std::string_view outcome;
    bool historyTurn;
    // The final activity phase. It follows the run and the delivery, not the receipt: silence is
    // "done" though nothing was sent, and a failed run is "failed" though its notice was posted.
    const char* activity;
    const char* status;
    // A failed run still delivers its notice and settles the message; the pass reports the error
    // only after that. Null for the rows whose pass succeeds.
    const ErrorIdentity* passError;
  };
  const auto answer = [] { return Result<std::string>(std::string("the answer")); };
  const auto nothing = [](MessageLoopTest&) {};
  const std::vector<Case> cases = {
      {"reply", answer, nothing, kCodexReplyIDPrefix,
       "the answer", "replied", true, "done", "replied", nullptr},
      {"quota cost notice", [] { return Result<std::string>(std::string(kQuotaCostNotice)); }, nothing,
       kQuotaNoticeIDPrefix, kQuotaCostNotice, "replied", true, "done", "replied", nullptr},
      {"silence", [] { return Result<std::string>(std::string()); }, nothing, {}, {}, "skipped", true, "done",
       "skipped", nullptr},
      {"post refused with 403", answer,
       [](MessageLoopTest& t) {
         // The refusal is set up while the run is in progress, so it meets the delivery. A 403 is
         // final: the message is settled as "not_sent" and not kept for another try.
         t.svc.injectFailure({"POST", "/v1/conversations/" + t.agent.direct + "/messages", 403, "forbidden"});
       },
       {}, {}, "not_sent", false, "failed", "skipped", nullptr},
      {"automation paused meanwhile", answer,
       [](MessageLoopTest& t) { ASSERT_TRUE(t.svc.setAutomationPaused(t.agent.direct, true)); }, {}, {},
       "not_sent", false, "failed", "skipped", nullptr},
      {"failed run", [] { return Result<std::string>(Error::plain("codex exited 1")); }, nothing,
       kCodexReplyIDPrefix, kFailedNotice, "replied", true, "failed", "replied", &kErrCodexModelNotReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = human(agent.direct, std::string("question for ") + c.name);
    runner = [&](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
      c.meanwhile(*this);
      return c.run();
    };
    statusLines.clear();
    CodexBridge& b = start(options());
    // The rows share an agent, so its history grows from row to row: 0 turns at first, then 1, 2
    // and 3 after the reply, the cost notice and the silence. The two refused deliveries leave it
    // at 3 and the failed run makes it 4, which is below the limit of six, so no turn is dropped.
    const std::size_t historyBefore = b.ledger().state().history.size();
    expectResult(pass(b), c.passError);

    for (std::string_view prefix : {kCodexReplyIDPrefix, kQuotaNoticeIDPrefix}) {
      // Checks both prefixes each time, so that a reply posted under the wrong one is noticed. An
      // empty idPrefix matches neither, and both counts must be zero.
      EXPECT_EQ(replies(prefix, id).messages, prefix == c.idPrefix ? 1 : 0) << prefix;
    }
    if (!c.idPrefix.empty()) {
      const json::Value posted = replyRecord(agent.direct, std::string(c.idPrefix) + id);
      EXPECT_EQ(replyText(agent.direct, std::string(c.idPrefix) + id), c.posted);
      EXPECT_EQ(str(posted, "kind"), "markdown");
      EXPECT_EQ(str(posted, "reply_to"), id);
      EXPECT_EQ(str(posted, "sender_id"), agent.userID);
    }
    std::optional<CodexReceipt> r = receipt(b, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, c.outcome);
    // `sent` goes with "replied" alone; "skipped" and "not_sent" both settle the message without
    // it.
    EXPECT_EQ(r->sent, c.outcome == "replied");

    const CodexBridgeState st = disk(b);
    EXPECT_FALSE(st.pending.has_value());
    ASSERT_EQ(st.history.size(), historyBefore + (c.historyTurn ? 1 : 0));
    if (c.historyTurn) {
      EXPECT_EQ(st.history.back().message_id, id);
      EXPECT_EQ(st.history.back().reply, std::string(c.posted));
      EXPECT_EQ(st.history.back().skipped, c.outcome == "skipped");
    }
    EXPECT_EQ(statuses(), std::vector<std::string>{c.status});
    // Ending the bridge joins the sender of the final phase, so the request list is complete when
    // it is read on the next line.
    stopAll();
    EXPECT_EQ(finalPhases(id), std::vector<std::string>{c.activity});
    // Undoes the pause of one row, which would otherwise keep the next row's message from being
    // answered.
    svc.setAutomationPaused(agent.direct, false);
  }
}

// A failed run withdraws the auto-reply lease. After a time-out the model is
// proven again (the fake Codex answers the readiness probe) and the lease
// comes back; after any other failure the bridge stops.
TEST_F(MessageLoopTest, RunFailuresWithdrawTheLeaseAndSetTheModelFlags) {
  struct Case {
    const char* name;
    Error err;
    std::string_view notice;
    const ErrorIdentity* passError;
    // For the deadline row, {true, false, true}: the claim made when the session starts, the
    // withdrawal after the failed run, and the claim after the model has been proven again. Any
    // other failure ends at false.
    std::vector<bool> leaseClaims;  // ready, as claimed in order
    std::vector<std::string> statuses;
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"deadline", Error::fixed(kErrCodexDeadline), kTimeoutNotice, nullptr, {true, false, true},
       {"replied", "model_readiness_check", "started"}, false},
      {"other failure", Error::plain("codex crashed"), kFailedNotice, &kErrCodexModelNotReady, {true, false},
       {"replied"}, true},
  };
  aq::testing::TempDir codexDir;
  aq::testing::FakeCodexHome codexHome(codexDir.sub("codex-home"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshAgent();
    const std::string id = human(agent.direct, c.name);
    runner = [&](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
      return Result<std::string>(c.err);
    };
    // The batch runs through the case's own runner, but the readiness probe after a time-out
    // launches a real program. That is why the options must name the fake Codex, its home and a
    // workspace that exists.
    CodexBridgeOptions o = options();
    o.Executable = aq::testing::fakeCodexPath();
    o.CodexHome = codexHome.path();
    o.Workspace = dir->path();
    CodexBridge& b = start(o, systemClock());  // the probe's deadline runs on it
    b.readiness().startupModelConfirmed = true;
    Result<std::unique_ptr<ReplySession>> lease =
        ReplySession::start(nullptr, b.client(), kLeaseRenewInterval, nullptr);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    // The bridge only borrows the session; the local `lease` owns it. The pointer is therefore
    // cleared again before the row ends and the session is destroyed.
    b.readiness().replyLease = lease.value().get();
    expectResult(pass(b), c.passError);
    EXPECT_EQ(replyText(agent.direct, "codex-reply:" + id), c.notice);
    EXPECT_EQ(leaseClaims(), c.leaseClaims);
    EXPECT_EQ(statuses(), c.statuses);
    // Only the other failure leaves the model unavailable. After the time-out the probe has
    // succeeded, so neither flag may still be set.
    EXPECT_EQ(b.readiness().modelUnavailable, c.unavailable);
    EXPECT_FALSE(b.readiness().modelRecoveryRequired);
    b.readiness().replyLease = nullptr;
    stopAll();
    EXPECT_EQ(finalPhases(id), std::vector<std::string>{"failed"});
  }
}

TEST_F(MessageLoopTest, FailureBeforeLaunchLeavesTheBatchToBeReadAgain) {
  const std::string id = human(agent.direct, "hello");
  runner = [](CodexBridge& b, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>& m) {
    // As the execution does: the archive exists, then the budget check fails.
    const std::string archive = platform::joinPath(b.ledger().stateDir(), codexMessageKey(m[0].id) + ".reply.txt");
    aq::testing::writeFileOrDie(archive, "");
    // The wrapper marks the error as one from before the launch. Codex has done no work, so the
    // loop must not post a failure notice and may run the batch again.
    return Result<std::string>(codexPreflightError(Error::plain("weekly usage unavailable")));
  };
  CodexBridge& b = start(options());
  Status s = pass(b);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrBridgeServiceUnavailable)) << s.error().message();
  const CodexBridgeState st = disk(b);
  EXPECT_FALSE(st.pending.has_value());
  // The record of the batch is gone and the cursor is still before the message. Both are needed
  // for the next pass to read it again from the stream.
  EXPECT_LT(st.cursor, eventOf(id));
  // The empty archive must go too, so that the next attempt starts as if there had been none.
  EXPECT_FALSE(platform::linkStatus(platform::joinPath(b.ledger().stateDir(), codexMessageKey(id) + ".reply.txt")).ok());
  EXPECT_FALSE(receipt(b, id));

  runner = [](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
    return Result<std::string>(std::string("answer"));
  };
  ASSERT_TRUE(pass(b).ok());
  // The same batch twice: the attempt that failed was recorded before its runner was called, and
  // the second pass ran it again.
  EXPECT_EQ(runs, (std::vector<RunRecord>{{id}, {id}}));
  EXPECT_EQ(replies(kCodexReplyIDPrefix, id).messages, 1);
}

TEST_F(MessageLoopTest, UnfinishedWorkIsNotSentWithoutResume) {
  const std::string id = human(agent.direct, "hello");
  // Calls back into the loop from inside the run, when the batch is recorded but has no answer
  // yet. With `resume` false, finishPending must refuse and leave the record alone, so that the
  // outer pass can still deliver the answer once.
  runner = [](CodexBridge& b, const std::shared_ptr<CancelToken>& ctx, const std::vector<CodexBridgeMessage>&) {
    b.ledger().state().pending->phase = "running";
    EXPECT_TRUE(b.ledger().save().ok());
    Status s = b.loop().finishPending(ctx, false);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(kErrUnfinishedWork));
    return Result<std::string>(std::string("answer"));
  };
  CodexBridge& b = start(options());
  ASSERT_TRUE(pass(b).ok());
  EXPECT_EQ(replies(kCodexReplyIDPrefix, id).messages, 1);
}

TEST_F(MessageLoopTest, SupervisedPassesWaitForIntakeAndReportTheirResult) {
  const std::string id = human(agent.direct, "question");
  CodexBridge& b = start(options());
  // Supervised, the bridge reads only the inbox that its receiver fills.
  ASSERT_TRUE(receiveEvents(b.client(), dir->path()).ok());
  std::unique_ptr<BridgeHealth> health;
  {
    // The two variables are set only while BridgeHealth is created, and the inner block restores
    // them before the bridge does anything.
    aq::testing::ScopedEnv file(std::string(kEnvSupervisorHealthFile), dir->sub("health.json"));
    aq::testing::ScopedEnv run(std::string(kEnvSupervisorRunID), "run_ID-0123456789");
    Result<std::unique_ptr<BridgeHealth>> made = BridgeHealth::create(clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    health = std::move(made).value();
  }
  // Setting this makes the bridge supervised: from here on it reads the inbox, which the
  // receiveEvents call above has filled with the question.
  b.runtime().health = health.get();
  // Intake has now succeeded, so the one thing still in the way of the next pass is the model's
  // confirmation.
  health->received(Status::success());

  // The model is not confirmed yet: no intake.
  Status s = pass(b);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrBridgeServiceUnavailable));
  EXPECT_TRUE(runs.empty());

  // The failed pass is on record, but it does not hold up the next one.
  health->confirmed();
  // Not ready, though both intake and model are in order, because the result of the failed pass
  // still stands. Only the good pass below clears it.
  EXPECT_FALSE(health->ready().ok());
  s = pass(b);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(runs, (std::vector<RunRecord>{{id}}));
  EXPECT_TRUE(health->ready().ok());
  // `health` is a local and goes when the case ends, while the bridge lives until the fixture
  // does, so the pointer must not stay behind.
  b.runtime().health = nullptr;
}

// ---------------------------------------------------------------------------
// Histories

TEST_F(MessageLoopTest, HistoryKeepsSixTurnsWithinItsJSONBound) {
  // Makes n earlier turns "old-0" to "old-(n-1)", oldest first, all with the same input, so the
  // ids that are left show which ones were dropped.
  auto turns = [](int n, const std::string& input) {
    std::vector<CodexBridgeTurn> out;
    for (int i = 0; i < n; ++i) {
      CodexBridgeTurn t;
      t.message_id = "old-" + std::to_string(i);
      t.input = input;
      out.push_back(t);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<CodexBridgeTurn> before;
    std::vector<std::string> keptOld;  // the older turns left, in order
  };
  // Six old turns and the new one make seven, so "old-0" goes. With '<', five turns need 5 x 10200
  // = 51000 bytes and the oldest goes as well; the four left take 40800 and leave room for the new
  // turn. The same count of 'a' takes 8500 bytes, and nothing is dropped.
  const std::vector<Case> cases = {
      {"a seventh turn drops the oldest", turns(6, "short"), {"old-1", "old-2", "old-3", "old-4", "old-5"}},
      // 1700 '<' are 10200 bytes once escaped: five of them and a new turn
      // pass 48000 bytes, though their raw text is small.
      {"the JSON bound counts escapes", turns(5, std::string(1700, '<')), {"old-1", "old-2", "old-3", "old-4"}},
      {"small turns fit", turns(5, std::string(1700, 'a')), {"old-0", "old-1", "old-2", "old-3", "old-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = human(agent.direct, "new");
    CodexBridge& b = start(options());
    // Set in memory in both places where this conversation's turns are kept, so that the two agree
    // before the pass adds its own turn and saves them. This also wipes the turns of the row
    // before.
    b.ledger().state().history = c.before;
    (*b.ledger().state().histories)[agent.direct] = c.before;
    ASSERT_TRUE(pass(b).ok());
    const CodexBridgeState st = disk(b);
    std::vector<std::string> ids;
    for (const CodexBridgeTurn& t : st.histories->at(agent.direct)) ids.push_back(t.message_id);
    std::vector<std::string> want = c.keptOld;
    want.push_back(id);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(st.history, st.histories->at(agent.direct));
    stopAll();
  }
}

TEST_F(MessageLoopTest, HistoryCutsLongBodiesOnCharacterBoundaries) {
  // 3-byte characters placed so that byte 6000 of the turn's input falls
  // inside one.
  std::string text;
  while (text.size() < 7000) text += "\xE2\x82\xAC";  // U+20AC
  // The text is 2334 characters of 3 bytes, 7002 bytes in all, which is longer than a turn's input
  // may be.
  const std::string id = human(agent.direct, text);
  CodexBridge& b = start(options());
  ASSERT_TRUE(pass(b).ok());
  const CodexBridgeState st = disk(b);
  ASSERT_EQ(st.history.size(), 1u);
  const std::string& input = st.history[0].input;
  ASSERT_TRUE(input.ends_with(kTruncationMarker)) << input.substr(input.size() - 40);
  const std::string kept = input.substr(0, input.size() - kTruncationMarker.size());
  EXPECT_LE(kept.size(), kHistoryTextLimit);
  // At least the limit less 3 bytes must be kept. Stepping back to the start of a split character
  // costs no more than that, so a larger loss would mean that whole characters were thrown away.
  EXPECT_GT(kept.size(), kHistoryTextLimit - 4);
  EXPECT_TRUE(kept.starts_with("[1] {"));
  // Ends on a whole character: the last lead byte has all its continuations.
  std::size_t lead = kept.size() - 1;
  while (lead > 0 && (static_cast<unsigned char>(kept[lead]) & 0xC0) == 0x80) --lead;
  const auto first = static_cast<unsigned char>(kept[lead]);
  // The length that the lead byte promises: 0xE2, the first byte of this text's character, is at
  // least 0xE0 and below 0xF0, so 3 bytes must follow from `lead` to the end, itself included.
  const std::size_t want = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  EXPECT_EQ(kept.size() - lead, want);
  EXPECT_LE(st.history[0].reply.size(), kHistoryTextLimit);
  EXPECT_EQ(receipt(b, id)->outcome, "replied");
}

// ---------------------------------------------------------------------------
// Messages an earlier state of this identity answered

TEST_F(MessageLoopTest, MessagesBelowAnEarlierStatesCursorAreSettledWithoutARun) {
  // Both states have the team as the older primary conversation; the newer
  // one's primary is the agent's direct conversation.
  struct Case {
    const char* name;
    const char* olderScope;
    bool newerListsTeam;
    bool inDirect;  // the settled message's conversation: direct, else the team
  };
  const std::vector<Case> cases = {
      {"conversation listed by the older state", "explicit", true, false},
      {"direct conversation under an older all_direct state", "all_direct", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshAgent();
    // The newer state lists the team only in the first row. In the second, the older state's
    // all_direct scope is what covers the direct conversation, though its own list names just the
    // team.
    std::vector<std::string> newerList = {agent.direct};
    if (c.newerListsTeam) newerList.push_back(team);
    const std::string conversation = c.inDirect ? agent.direct : team;
    const std::string settled = human(conversation, "answered long ago");
    const int64_t settledEvent = eventOf(settled);
    {
      CodexBridge& older = start(options(team, {team}, 0ms, c.olderScope));
      // Stands for an older bridge that has worked through everything up to this event. It is set
      // by hand, so no receipt exists and the cursor is the only evidence that the message was
      // dealt with.
      older.ledger().state().cursor = settledEvent;
      ASSERT_TRUE(older.ledger().save().ok());
      stopAll();
    }
    const std::string later = human(conversation, "new question");
    CodexBridge& b = start(options(agent.direct, newerList));
    // Another primary conversation makes another identity with its own state. It starts from zero
    // and so meets the settled message again.
    ASSERT_EQ(b.ledger().state().cursor, 0);
    ASSERT_TRUE(pass(b).ok());
    EXPECT_EQ(runs, (std::vector<RunRecord>{{later}}));
    std::optional<CodexReceipt> r = receipt(b, settled);
    ASSERT_TRUE(r);
    // The loop writes the receipt itself, with an outcome of its own and `sent` false, since this
    // state has sent nothing. It carries the message's own event id.
    EXPECT_EQ(r->outcome, "cursor_processed");
    EXPECT_FALSE(r->sent);
    EXPECT_EQ(r->event_id, settledEvent);
    EXPECT_EQ(replies(kCodexReplyIDPrefix, settled).messages, 0);
    stopAll();
  }
}

// ---------------------------------------------------------------------------
// The exactly-once chain: a crash right after each step, then a fresh start

TEST_F(MessageLoopTest, CrashAfterPassingOverEventsReadsOnFromTheSavedCursor) {
  // Three events wait in order: one that is no message, one from a conversation out of scope, and
  // the question. The first two are passed over before the third needs the service.
  controlEvent("conversation.updated", agent.direct, json::Value::object());
  const int64_t passedOver = eventOf(human(team, "not this bridge's conversation"));
  const std::string id = human(agent.direct, "question");
  // The candidate's access check fails: the pass ends there.
  svc.injectFailure({"GET", "/v1/conversations", 503, "unavailable"});
  CodexBridge& b = start(options());
  ASSERT_FALSE(pass(b).ok());
  // The pass failed, but the progress over the first two events was saved. The cursor stops just
  // before the question, which must stay unread.
  EXPECT_EQ(disk(b).cursor, passedOver);
  EXPECT_TRUE(runs.empty());

  // The first bridge is still in the list but gets no further pass, so it stands for a process
  // that was killed.
  CodexBridge& next = start(options());
  ASSERT_TRUE(pass(next).ok());
  EXPECT_EQ(runs, (std::vector<RunRecord>{{id}}));
  EXPECT_EQ(replies(kCodexReplyIDPrefix, id).messages, 1);
}

TEST_F(MessageLoopTest, CrashWhileCollectingCollectsTheSameBatchAgain) {
  const std::string first = human(agent.direct, "one");
  const std::string second = human(agent.direct, "two");
  // Cancels the pass at its first wait, when the batch is still being collected. The hook reads
  // `ctx` at that moment and so finds the token that pass() has just made.
  clock.onSleep = [&](std::chrono::nanoseconds) { ctx->cancel(); };
  CodexBridge& b = start(options({}, {}, 4000ms));
  ASSERT_FALSE(pass(b).ok());
  EXPECT_TRUE(runs.empty());
  const CodexBridgeState st = disk(b);
  EXPECT_FALSE(st.pending.has_value());
  // A batch that is being collected exists only in memory. With no record and no move of the
  // cursor, the next start finds both messages in the stream.
  EXPECT_LT(st.cursor, eventOf(first));

  // Without this the hook would cancel the second bridge's pass as well.
  clock.onSleep = nullptr;
  CodexBridge& next = start(options({}, {}, 4000ms));
  ASSERT_TRUE(pass(next).ok());
  EXPECT_EQ(runs, (std::vector<RunRecord>{{first, second}}));
  EXPECT_EQ(replies(kCodexReplyIDPrefix, first).messages, 1);
}

// The execution's own steps before launch, as it takes them: the empty
// archive, the claims, the phase "running". Each row crashes right after one
// of them (0: right after the batch was recorded).
TEST_F(MessageLoopTest, CrashAroundTheLaunch) {
  struct Case {
    const char* name;
    // The step after which the runner gives up, from 0 to 3. A value that is no step, such as -1,
    // lets it run to the end.
    int crashAfter;
    // The next start:
    int launches;                   // of Codex
    std::string_view posted;        // empty: nothing
    const char* errorCode;          // of its pass; null: success
  };
  const std::vector<Case> cases = {
      {"batch recorded", 0, 1, "answer", nullptr},
      {"empty archive created", 1, 1, "answer", nullptr},
      {"claims written", 2, 0, {}, "delivery_reconciliation_required"},
      {"running, Codex launched", 3, 0, kInterruptedNotice, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshAgent();
    const std::string id = human(agent.direct, c.name);
    int launches = 0;
    int crashAfter = c.crashAfter;
    runner = [&](CodexBridge& b, const std::shared_ptr<CancelToken>& run,
                 const std::vector<CodexBridgeMessage>& messages) -> Result<std::string> {
      // Cancels the token and returns an error. The cancellation is what makes this a stop: an
      // error alone would count as a failed run and be answered with a notice, while here the
      // record of the batch must stay on disk.
      auto crash = [&](int step) {
        if (step != crashAfter) return false;
        run->cancel();
        return true;
      };
      if (crash(0)) return Error::plain("killed");
      // In the rows that launch on the second start, this step is taken again by the same code.
      // The archive left by the first attempt must therefore not be in its way.
      AQ_ASSIGN(platform::File archive,
                platform::createNewFile(
                    platform::joinPath(b.ledger().stateDir(), codexMessageKey(messages[0].id) + ".reply.txt"), 0600));
      AQ_TRY(archive.close());
      if (crash(1)) return Error::plain("killed");
      if (Status claimed = b.ledger().claimExecution(messages); !claimed.ok()) return codexPreflightError(claimed.error());
      if (crash(2)) return Error::plain("killed");
      // Saved before the launch is counted. A record that says "running" thus means that Codex may
      // have started, so the next start must not run it again.
      b.ledger().state().pending->phase = "running";
      AQ_TRY(b.ledger().save());
      ++launches;
      if (crash(3)) return Error::plain("killed");
      return std::string("answer");
    };
    CodexBridge& b = start(options());
    ASSERT_FALSE(pass(b).ok());
    ASSERT_TRUE(disk(b).pending.has_value());
    // Only the last row reaches "running". After the claims the record still says "preflight", the
    // same as in the rows that may simply run again; the claims on disk are what tell them apart.
    EXPECT_EQ(disk(b).pending->phase, c.crashAfter == 3 ? "running" : "preflight");

    crashAfter = -1;
    launches = 0;
    CodexBridge& next = start(options());
    Status s = pass(next);
    if (c.errorCode != nullptr) {
      ASSERT_FALSE(s.ok());
      // With claims but no "running", the next start can't tell whether Codex was launched. It
      // neither runs the batch nor posts anything, and stops with an error that asks for the
      // matter to be settled.
      EXPECT_EQ(failureCode(s.error()).value_or(""), c.errorCode);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    EXPECT_EQ(launches, c.launches);
    EXPECT_EQ(replies(kCodexReplyIDPrefix, id).messages, c.posted.empty() ? 0 : 1);
    if (!c.posted.empty()) {
      EXPECT_EQ(replyText(agent.direct, "codex-reply:" + id), c.posted);
      EXPECT_EQ(receipt(next, id)->outcome, "replied");
    } else {
      EXPECT_FALSE(receipt(next, id));
    }
    stopAll();
    if (c.crashAfter == 3) {
      EXPECT_EQ(finalPhases(id), std::vector<std::string>{"failed"});
    }
    // The runner above refers to locals of this turn of the loop, so it is replaced before they go
    // out of scope.
    runner = [](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
      return Result<std::string>(std::string("answer"));
    };
  }
}

// Crashes after the run: the reply saved, the post made but its answer lost,
// the receipts written. The next start never runs Codex again and the
// service ends up with one message.
TEST_F(MessageLoopTest, CrashDuringDelivery) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // under the conversation; the request fails once, from inside the run
    // True when the service carries out the request and then answers with the failure. To the
    // bridge that looks the same as a post that never arrived.
    bool afterEffect;
    std::size_t receiptsWritten;  // of the two, before the crash
    // Row by row: one post when the crash came before it; two when its answer was lost, which
    // still leave one message because both carry the same client message id; none when a receipt
    // already says "sent".
    int posts;             // carried out in all
    std::size_t historyTurns;
  };
  const std::vector<Case> cases = {
      {"reply saved", "GET", "/members", false, 0, 1, 1},
      {"reply posted", "POST", "/messages", true, 0, 2, 1},
      {"receipts written", "GET", "/members", false, 2, 0, 0},
      // Cut off between two receipts: the second message still gets its own.
      {"first receipt written", "GET", "/members", false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshAgent();
    statusLines.clear();
    const std::string first = human(agent.direct, std::string("first: ") + c.name);
    const std::string second = human(agent.direct, std::string("second: ") + c.name);
    // The failure is set up from inside the run, so that requests made while the batch was
    // collected can't use it up. It then meets the first matching request of the delivery.
    runner = [&](CodexBridge&, const std::shared_ptr<CancelToken>&, const std::vector<CodexBridgeMessage>&) {
      svc.injectFailure(
          {c.method, "/v1/conversations/" + agent.direct + c.path, 503, "unavailable", 1, c.afterEffect});
      return Result<std::string>(std::string("answer"));
    };
    CodexBridge& b = start(options({}, {}, 1000ms));
    ASSERT_FALSE(pass(b).ok());
    CodexBridgeState st = disk(b);
    ASSERT_TRUE(st.pending.has_value());
    // The phase and the text are on disk before the service is asked to do anything. The next
    // start can deliver from them without Codex.
    EXPECT_EQ(st.pending->phase, "reply");
    EXPECT_EQ(st.pending->reply, "answer");
    const std::vector<std::string> batch = {first, second};
    // Written by hand, as a crash between the receipts and the final save would leave them. They
    // carry the event of the record, as the loop's own would. In the rows that have them nothing
    // was in fact posted, which is why both counts below are zero.
    for (std::size_t i = 0; i < c.receiptsWritten; ++i) {
      CodexReceipt r{batch[i], st.pending->event_id, true, "replied"};
      ASSERT_TRUE(saveJSON(b.ledger().receiptPath(batch[i]), r).ok());
    }

    CodexBridge& next = start(options({}, {}, 1000ms));
    ASSERT_TRUE(pass(next).ok());
    EXPECT_EQ(runs, (std::vector<RunRecord>{{first, second}}));
    EXPECT_EQ(replies(kCodexReplyIDPrefix, first).posts, c.posts);
    EXPECT_EQ(replies(kCodexReplyIDPrefix, first).messages, c.posts > 0 ? 1 : 0);
    st = disk(next);
    EXPECT_FALSE(st.pending.has_value());
    EXPECT_EQ(st.cursor, eventOf(second));
    // When the next start finds a receipt for the first message it takes the delivery as done,
    // posts nothing and adds no turn.
    EXPECT_EQ(st.history.size(), c.historyTurns);
    for (const std::string& id : batch) {
      // In the last row only the first message had a receipt at the restart, so the second one's
      // must come from the bridge that finished the batch.
      ASSERT_TRUE(receipt(next, id).has_value()) << id;
      EXPECT_EQ(receipt(next, id)->outcome, "replied");
      EXPECT_TRUE(receipt(next, id)->sent);
    }
    // One line over both bridges together: the pass that failed reported nothing.
    EXPECT_EQ(statuses(), std::vector<std::string>{"replied"});
    stopAll();
  }
}

TEST_F(MessageLoopTest, CrashAfterTheFinalSaveLeavesNothingToDo) {
  const std::string id = human(agent.direct, "question");
  CodexBridge& b = start(options());
  ASSERT_TRUE(pass(b).ok());
  const CodexBridgeState before = disk(b);

  CodexBridge& next = start(options());
  ASSERT_TRUE(pass(next).ok());
  // One run over both bridges: the second found the cursor past the message and no record to
  // finish.
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(replies(kCodexReplyIDPrefix, id).posts, 1);
  const CodexBridgeState after = disk(next);
  EXPECT_EQ(after.cursor, before.cursor);
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(statuses(), std::vector<std::string>{"replied"});
}

TEST_F(MessageLoopTest, StatusLineComesOnlyAfterTheFinalState) {
  const std::string id = human(agent.direct, "question");
  CodexBridge& b = start(options());
  // A crash at the status line must find every durable step done.
  std::optional<CodexBridgeState> seen;
  std::optional<CodexReceipt> seenReceipt;
  // Reads the files from inside the pass, at the moment the line is written. Checks made after
  // poll() returns could not tell whether the saves came before the line or after it.
  onStatus = [&] {
    seen = disk(b);
    seenReceipt = receipt(b, id);
  };
  ASSERT_TRUE(pass(b).ok());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->pending.has_value());
  EXPECT_EQ(seen->cursor, eventOf(id));
  EXPECT_EQ(seen->history.size(), 1u);
  ASSERT_TRUE(seenReceipt);
  EXPECT_EQ(seenReceipt->outcome, "replied");
}

// ---------------------------------------------------------------------------
// The loop with the real execution and the fake Codex

class MessageLoopCodexTest : public aq::testing::CodexBridgeTest {
 protected:
  CodexBridgeOptions loopOptions() {
    CodexBridgeOptions o = h_.options();
    o.DefaultConversation = false;
    // Zero also keeps these cases from waiting out a merge window in real time.
    o.MergeWindow = 0ms;  // the window has tests of its own
    return o;
  }
  Status pass(CodexBridge& b) {
    ctx_ = std::make_shared<CancelToken>();
    return b.loop().poll(ctx_);
  }
  // A pass stopped once Codex has started, as an interrupt would (a
  // generous 30 s for the fake to record its call).
  Status passStoppedWhileCodexRuns(CodexBridge& b) {
    std::shared_ptr<CancelToken> run = std::make_shared<CancelToken>();
    std::thread canceller([this, run] {
      // At most 600 waits of 50 ms. waitFor serves as the sleep here, and the loop ends as soon as
      // the fake has recorded a call.
      for (int i = 0; i < 600 && h_.codex().execCalls().empty(); ++i) run->waitFor(50ms);
      // Cancelled in either case, even if no call was recorded. Otherwise a hanging fake would
      // keep poll(), and with it the test, from returning.
      run->cancel();
    });
    Status s = b.loop().poll(run);
    canceller.join();
    return s;
  }
  std::string replyText(const std::string& clientID) {
    const json::Value all = h_.service().messages(h_.conversation());
    for (const json::Value& m : all.items()) {
      if (str(m, "client_message_id") == clientID) return str(*m.find("body"), "text");
    }
    return "<none>";
  }
};

TEST_F(MessageLoopCodexTest, OneRunOneReplyAndNothingOnTheNextStart) {
  const CodexBridgeMessage m = h_.post("hello Codex");
  CodexBridge& b = open(loopOptions());
  Status s = pass(b);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(h_.codex().execCalls().size(), 1u);
  // The fake puts the message's id into its answer, so this also shows that the prompt carried the
  // right message.
  EXPECT_EQ(replyText("codex-reply:" + m.id), "fake reply to " + m.id);
  CodexReceipt r;
  ASSERT_TRUE(readLedgerFile(b.ledger().receiptPath(m.id), r).ok());
  EXPECT_EQ(r.outcome, "replied");

  CodexBridge& next = open(loopOptions());
  ASSERT_TRUE(pass(next).ok());
  // Still the one call from the first bridge; the second read the same files and had nothing to
  // run.
  EXPECT_EQ(h_.codex().execCalls().size(), 1u);
  EXPECT_EQ(h_.service().clientMessageCount("codex-reply:" + m.id).posts, 1);
}

TEST_F(MessageLoopCodexTest, RunStoppedPartWayIsAnsweredWithTheInterruptionNoticeNotRunAgain) {
  h_.codex().setControl(R"({"exec":{"outcome":"hang"}})");
  const CodexBridgeMessage m = h_.post("a long task");
  CodexBridge& b = open(loopOptions());
  ASSERT_FALSE(passStoppedWhileCodexRuns(b).ok());
  ASSERT_EQ(h_.codex().execCalls().size(), 1u);
  ASSERT_TRUE(b.ledger().state().pending.has_value());
  EXPECT_EQ(b.ledger().state().pending->phase, "running");

  // From here the fake would answer properly. If the next start ran Codex again, both the call
  // count and the posted text would give it away.
  h_.codex().setControl(R"({"exec":{"outcome":"reply"}})");
  CodexBridge& next = open(loopOptions());
  ASSERT_TRUE(pass(next).ok());
  EXPECT_EQ(h_.codex().execCalls().size(), 1u);
  EXPECT_EQ(replyText("codex-reply:" + m.id), kInterruptedNotice);
  CodexReceipt r;
  ASSERT_TRUE(readLedgerFile(next.ledger().receiptPath(m.id), r).ok());
  EXPECT_EQ(r.outcome, "replied");
}

#ifndef _WIN32
// POSIX: the group left behind is a shell's, and gone is read from /proc.
TEST_F(MessageLoopCodexTest, RunLeftBehindByAKilledBridgeIsEndedBeforeItsNotice) {
  h_.codex().setControl(R"({"exec":{"outcome":"hang"}})");
  const CodexBridgeMessage m = h_.post("a long task");
  CodexBridge& b = open(loopOptions());
  ASSERT_FALSE(passStoppedWhileCodexRuns(b).ok());
  ASSERT_TRUE(b.ledger().state().pending.has_value());
  CodexBridgePending& pending = *b.ledger().state().pending;
  // The run's group was recorded before Codex could do anything.
  ASSERT_EQ(h_.codex().execCalls().size(), 1u);
  // The pid the fake reported is also the id of its group, so the run was started as the leader of
  // a group of its own.
  EXPECT_EQ(pending.codex_process_group, h_.codex().execCalls().front().find("pid")->asInt64().value_or(-1));
  EXPECT_NE(pending.codex_start_time, 0);

  // What a SIGKILL of the bridge would have left: the group still at work.
  platform::SpawnOptions left;
  left.executable = "/bin/sh";
  // Makes a group of two: a sleep in the background, whose pid is printed, and the shell, which
  // exec turns into a second sleep under the same pid. Ending only the leader would leave the
  // first one running, which is what the case looks for.
  left.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  left.output = platform::StreamMode::Pipe;
  auto group = platform::spawnProcess(left);
  ASSERT_TRUE(group.ok()) << group.error().message();
  std::string memberText;
  char buf[32];
  // A pipe may hand over the number in pieces, so it is read until the line break. No data or an
  // error ends the case instead of looping.
  while (memberText.find('\n') == std::string::npos) {
    auto n = (*group)->output().read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    memberText.append(buf, *n);
  }
  const int member = std::atoi(memberText.c_str());
  pending.codex_process_group = (*group)->pid();
  // The start time must belong to the same process as the pid, so both are replaced together; the
  // values of the fake's own run are overwritten.
  pending.codex_start_time = static_cast<int64_t>(platform::processStartTime((*group)->pid()).value());
  ASSERT_TRUE(b.ledger().save().ok());

  CodexBridge& next = open(loopOptions());
  ASSERT_TRUE(pass(next).ok());
  // The group's leader is a child of this test, so its end is collected here. The zero wait only
  // asks: a value means it has already ended, and an empty one that it is still running.
  auto ended = (*group)->waitFor(0ms);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->has_value()) << "the earlier run's leader still runs";
  // Gone, or ended and waiting to be released by whoever adopted it.
  Result<std::string> stat = platform::readFile("/proc/" + std::to_string(member) + "/stat");
  // In /proc stat the state letter follows the name in parentheses, so ") Z" is a zombie: a
  // process that has ended but has not been reaped. It can do no more work and counts as ended.
  EXPECT_TRUE(!stat.ok() || stat->find(") Z") != std::string::npos) << "the earlier run's member still runs";
  EXPECT_EQ(replyText("codex-reply:" + m.id), kInterruptedNotice);
  // The count still includes only the fake's first run: ending the old group and posting the
  // notice took no new launch.
  EXPECT_EQ(h_.codex().execCalls().size(), 1u);
}
#endif

}  // namespace
}  // namespace aq::bridges
