// Runs of `codex exec` against the local service and the fake Codex: what the
// child is given, what comes back, and what stays on disk.
#include "client/bridges/codex_execution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "client/base/http.h"
#include "client/bridges/codex_bridge.h"
#include "client/bridges/codex_prompts.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/health_snapshot.h"
#include "client/bridges/service_errors.h"
#include "client/bridges/token_usage.h"
#include "client/core/fixed_errors.h"
#include "client/core/image_archive.h"
#include "client/mcp/tools.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/codex_bridge_fixtures.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

using aq::testing::jsonStrings;
using aq::testing::payloadOfCall;

// A failed read comes back as an empty string, so an absent file and an empty one look alike here.
// Tests that care about presence use exists() instead.
std::string readAll(const std::string& path) {
  auto text = platform::readFile(path);
  return text.ok() ? text.value() : std::string();
}

// Any error from linkType counts as absent, so a false result is not proof of why the path could
// not be looked up.
bool exists(const std::string& path) { return platform::linkType(path).ok(); }

// Keys come back in stored order, so comparing the result with a list checks the order of the
// payload's keys as well as their names.
std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.members()) keys.push_back(m.key);
  return keys;
}

// A process that has ended (or was never there) by what the system shows.
bool processGone(int pid) {
  // The stat file vanishes once the process has been reaped, so an empty read means it is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  // The process name stands in parentheses and may itself contain one. In "42 (a) b) S 1" the last
  // ')' is the one after b, and the state letter S is two characters further on.
  const std::size_t close = text.rfind(')');
  // A killed process stays visible as Z until its parent reaps it. It no longer runs, so Z counts
  // as ended just like X.
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Gives the tests short ways to run a batch and to find what it leaves behind. Archive and claim
// live in different directories but share the key made from the message id, so the tests can name
// either path before a run.
class CodexExecutionTest : public aq::testing::CodexBridgeTest {
 protected:
  using CodexBridgeTest::open;
  // Declaring this overload would hide the inherited open() functions, which is why the using line
  // above brings them back. It turns the sandbox name into options and passes them on.
  CodexBridge& open(const std::string& sandbox) { return open(h_.options(sandbox)); }

  // Works on the bridge and context the fixture holds at that moment, so a test calls open()
  // first, and a new ctx_ takes effect on the next run.
  Result<std::string> run(const std::vector<CodexBridgeMessage>& batch, bool privateRun = false) {
    return bridge_->codex().executeModeBatch(ctx_, batch, privateRun);
  }
  std::string archiveOf(const CodexBridgeMessage& m) const {
    return bridge_->ledger().stateDir() + "/" + codexMessageKey(m.id) + ".reply.txt";
  }
  std::string claimOf(const CodexBridgeMessage& m) const {
    return bridge_->ledger().ledgerDir() + "/" + codexMessageKey(m.id) + ".claim";
  }
  std::string pendingUsage() const { return bridge_->ledger().ledgerDir() + "/" + kPendingTokenUsageFile; }
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. With no recorded call the failure is noted and a default value
  // returned.
  json::Value lastCall() const {
    auto calls = h_.codex().execCalls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? json::Value() : calls.back();
  }
  // Serves as the key for counting activity posts in the fake service, so it has to match the path
  // the client posts to.
  std::string activityPath() const { return "/v1/conversations/" + h_.conversation() + "/activity"; }
};

TEST_F(CodexExecutionTest, BusinessRunGivesCodexItsTaskAndDeliversTheReply) {
  CodexBridgeOptions o = h_.options();
  o.Model = "gpt-test";
  CodexBridge& b = open(o);
  // A version far above the client's own brings the client_update object into the first payload.
  // Without it that key would not be in the list checked below.
  h_.service().setLatestVersion("99.0.0");
  const CodexBridgeMessage m = h_.post("please <check> & report");

  Result<std::string> reply = run({m});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply.value(), "fake reply to " + m.id);

  const json::Value call = lastCall();
  // The override is taken from the bridge here because its exact text is checked in
  // ArgumentsAndOverrideByRunKind. This test only cares where it stands among the arguments.
  Result<std::string> override = b.codex().feedbackMCPOverride(false);
  ASSERT_TRUE(override.ok());
  // The whole vector is compared, so an added, dropped or moved argument fails the test. The final
  // "-" makes Codex read its prompt from standard input.
  const std::vector<std::string> expected = {
      "exec", "--json", "--ephemeral", "-s", "workspace-write", "-C", h_.workspace(), "--skip-git-repo-check",
      "-c", override.value(), "--output-last-message", archiveOf(m), "--model", "gpt-test", "-"};
  EXPECT_EQ(jsonStrings(*call.find("args")), expected);

  // The input: the agent's instructions, then the prompt without a batch
  // sentence, then the payload with its keys in order and HTML escaped.
  const std::string input = call.find("input")->asString();
  const std::string prompt = businessPrompt("workspace-write", 1) + "\n\n";
  ASSERT_NE(input.find(prompt), std::string::npos);
  // The prompt ends in two newlines and the last newline of the whole input must be the second of
  // them. That proves the payload follows at once and is written on a single line.
  EXPECT_EQ(input.find(prompt) + prompt.size(), input.rfind('\n') + 1);
  EXPECT_NE(input.find("\\u003ccheck\\u003e \\u0026 report"), std::string::npos);
  EXPECT_EQ(input.find("<check>"), std::string::npos);
  const json::Value payload = payloadOfCall(call);
  EXPECT_EQ(keysOf(payload), (std::vector<std::string>{"authenticated_conversation", "recent_conversation",
                                                       "incoming_message", "incoming_messages",
                                                       "incoming_message_count", "client_update"}));
  EXPECT_TRUE(payload.find("client_update")->find("notify_agent")->asBool());
  EXPECT_EQ(payload.find("authenticated_conversation")->find("id")->asString(), h_.conversation());
  EXPECT_EQ(payload.find("authenticated_conversation")->find("kind")->asString(), "direct");
  EXPECT_EQ(payload.find("incoming_message_count")->asInt64(), 1);

  // Launched: the claim and archive stay, the usage waits in the ledger, and
  // the conversation saw the agent working.
  EXPECT_TRUE(exists(claimOf(m)));
  EXPECT_EQ(readAll(archiveOf(m)), "fake reply to " + m.id);
  // The mask leaves the permission bits alone: 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(aq::testing::modeOf(archiveOf(m)) & 0777, 0600u);
  auto usage = json::parse(readAll(pendingUsage()));
  ASSERT_TRUE(usage.ok());
  ASSERT_EQ(usage.value().items().size(), 1u);
  EXPECT_EQ(usage.value().items()[0].find("usage_id")->asString(), "codex-" + codexMessageKey(m.id) + "-1");
  // The test asks for at least one post and leaves the exact number open.
  EXPECT_GE(h_.service().requestCount("POST", activityPath()), 1u);

  // The next run first delivers that usage; the update was announced once.
  ASSERT_TRUE(run({h_.post("again")}).ok());
  // One post is right after two runs: the second run sends the first one's usage before its own
  // turn, while its own record waits for a later run.
  EXPECT_EQ(h_.service().requestCount("POST", "/v1/agents/me/token-usage"), 1u);
  EXPECT_EQ(payloadOfCall(lastCall()).find("client_update"), nullptr);
}

TEST_F(CodexExecutionTest, ArgumentsAndOverrideByRunKind) {
  const std::string exe = platform::executablePath().value();
  // The home directory is two levels above the profile directory, hence the nested parentPath
  // calls.
  const std::string home = platform::parentPath(platform::parentPath(h_.profileDir()));
  // The head leaves the outer brace open, and each tail in the table closes it with its last
  // character.
  const std::string head = "mcp_servers.agent-quorvel-p1={command=\"" + exe +
                           "\",args=[\"mcp\",\"--profile\",\"p1\"],env={AGENT_QUORVEL_HOME=\"" + home + "\"}";
  // Both lists follow the order of allTools(). The first entry opens with a quote and later ones
  // with a comma and a quote, so tools a and b give "a","b" in allNames.
  std::string allNames, allApprovals;
  for (const Tool& t : allTools()) {
    allNames += (allNames.empty() ? "\"" : ",\"") + t.name + "\"";
    allApprovals += (allApprovals.empty() ? "\"" : ",\"") + t.name + "\"={approval_mode=\"approve\"}";
  }
  // The last row matters most: a bridge configured for full access still does its private run in
  // the read-only sandbox, with web search disabled and an empty tool list.
  const struct {
    const char* sandbox;
    bool privateRun;
    const char* runSandbox;
    std::vector<std::string> extra;
    std::string tail;
  } cases[] = {
      {"read-only", false, "read-only", {},
       ",enabled=true,enabled_tools=[\"feedback_list\",\"feedback_get\",\"feedback_create\",\"feedback_reply\"],"
       "tools={feedback_create={approval_mode=\"approve\"},feedback_reply={approval_mode=\"approve\"}}}"},
      {"danger-full-access", false, "danger-full-access",
       {"-c", "approval_policy=\"never\"", "-c", "web_search=\"live\""},
       ",enabled=true,enabled_tools=[" + allNames + "],tools={" + allApprovals + "}}"},
      {"danger-full-access", true, "read-only", {"-c", "web_search=\"disabled\""}, ",enabled=true,enabled_tools=[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sandbox) + (c.privateRun ? " private" : " business"));
    CodexBridge& b = open(c.sandbox);
    const CodexBridgeMessage m = h_.post(std::string("task for ") + c.sandbox);
    Result<std::string> override = b.codex().feedbackMCPOverride(c.privateRun);
    ASSERT_TRUE(override.ok());
    EXPECT_EQ(override.value(), head + c.tail);
    // The override must hold no blank at all. The task text and the sandbox name do not enter it,
    // so only the executable path, home and tool names could bring one in.
    EXPECT_EQ(override.value().find(' '), std::string::npos);

    ASSERT_TRUE(run({m}, c.privateRun).ok());
    std::vector<std::string> expected = {"exec", "--json", "--ephemeral", "-s", c.runSandbox, "-C", h_.workspace(),
                                         "--skip-git-repo-check", "-c", override.value(),
                                         "--output-last-message", archiveOf(m)};
    // The settings that depend on the run kind come after the archive path and before the closing
    // "-". No --model appears because these options name none.
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    expected.push_back("-");
    EXPECT_EQ(jsonStrings(*lastCall().find("args")), expected);
  }
}

TEST_F(CodexExecutionTest, BatchOfThreeIsOneTaskWithItsCount) {
  open();
  const std::vector<CodexBridgeMessage> batch = {h_.post("one"), h_.post("two"), h_.post("three")};
  ASSERT_TRUE(run(batch).ok());
  const json::Value call = lastCall();
  // The opening brace in the searched text proves that the payload follows the prompt directly.
  // The count of 3 adds the batch sentence, which a single message does not get.
  EXPECT_NE(call.find("input")->asString().find(businessPrompt("workspace-write", 3) + "\n\n{"), std::string::npos);
  const json::Value payload = payloadOfCall(call);
  EXPECT_EQ(payload.find("incoming_message_count")->asInt64(), 3);
  std::vector<std::string> ids;
  for (const json::Value& m : payload.find("incoming_messages")->items()) ids.push_back(m.find("id")->asString());
  EXPECT_EQ(ids, (std::vector<std::string>{batch[0].id, batch[1].id, batch[2].id}));
  // The singular key repeats the first message of the batch, while the plural one lists them all
  // in the order given.
  EXPECT_EQ(payload.find("incoming_message")->find("id")->asString(), batch[0].id);
  // Every message gets its own claim, not just the first.
  for (const CodexBridgeMessage& m : batch) EXPECT_TRUE(exists(claimOf(m))) << m.id;
}

TEST_F(CodexExecutionTest, ArchivedImageOriginalsGoAlongOncePerImage) {
  open();
  const std::string originals = h_.profileDir() + "/" + kImageOriginalsDirName;
  ASSERT_TRUE(platform::createDirectories(originals, 0700).ok());
  // The key is built from file id and version, so the 1 here has to equal the file_version in the
  // message bodies below or the run would not find the stored files.
  const std::string kept = inboxImageKey("file-kept", 1);
  const std::string gone = inboxImageKey("file-gone", 1);
  aq::testing::writeFileOrDie(originals + "/" + kept + ".image", "\x89PNG");
  aq::testing::writeFileOrDie(originals + "/" + kept + ".json", R"({"path":"x"})");
  // This image has a record that marks it unavailable and no .image file next to it, so there is
  // nothing to hand to Codex.
  aq::testing::writeFileOrDie(originals + "/" + gone + ".json", R"({"unavailable":true})");
  // These messages are built by hand and not posted to the service, because the run takes its
  // batch as given and only the file reference in the body matters here.
  const auto image = [&](const std::string& id, const std::string& file) {
    CodexBridgeMessage m;
    m.id = id;
    m.conversation_id = h_.conversation();
    m.sender_id = h_.service().managerId();
    m.kind = "image";
    m.body = json::RawJSON{R"({"file_id":")" + file + R"(","file_version":1})"};
    return m;
  };
  // Two messages share one file, a text stands between them and the last names the unavailable
  // image. Four messages therefore lead to exactly one --image argument.
  const std::vector<CodexBridgeMessage> batch = {image("img-1", "file-kept"), h_.post("look at these"),
                                                 image("img-2", "file-kept"), image("img-3", "file-gone")};
  ASSERT_TRUE(run(batch).ok());
  const std::vector<std::string> args = jsonStrings(*lastCall().find("args"));
  ASSERT_GE(args.size(), 3u);
  const std::vector<std::string> tail(args.end() - 3, args.end());
  // The path is expected in absolute form, and the pair stands right before the closing "-".
  EXPECT_EQ(tail, (std::vector<std::string>{"--image", platform::absolutePath(originals + "/" + kept + ".image").value(),
                                            "-"}));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--image"), 1);
}

TEST_F(CodexExecutionTest, PrivateRunCarriesNoHistoryClaimActivityOrUsage) {
  CodexBridge& b = open();
  const CodexBridgeMessage m = h_.post("challenge");
  const std::vector<CodexBridgeTurn> turns = {
      CodexBridgeTurn{"old", "earlier question", "earlier answer", false, "u", "U", ""}};
  // The ledger state keeps turns either per conversation or in one single list. The turn goes
  // wherever this state holds them, so the business run below really has something to show.
  if (b.ledger().state().histories) {
    (*b.ledger().state().histories)[h_.conversation()] = turns;
  } else {
    b.ledger().state().history = turns;
  }

  // A business run sees the history...
  ASSERT_TRUE(run({h_.post("with history")}).ok());
  EXPECT_EQ(payloadOfCall(lastCall()).find("recent_conversation")->items().size(), 1u);
  // The count is taken after the business run and its usage file is removed, so whatever appears
  // later can only come from the private run.
  const std::size_t activity = h_.service().requestCount("POST", activityPath());
  ASSERT_TRUE(platform::removeFile(pendingUsage()).ok());

  // ...a private one never does.
  Result<std::string> reply = run({m}, true);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply.value(), "The onboarding self-test message arrived.");
  const json::Value call = lastCall();
  const json::Value payload = payloadOfCall(call);
  // The key stays in a private payload with a null value, whereas client_update is left out
  // altogether.
  EXPECT_TRUE(payload.find("recent_conversation")->isNull());
  EXPECT_EQ(payload.find("client_update"), nullptr);
  EXPECT_EQ(payload.find("authenticated_conversation")->find("kind")->asString(), "private_self_test");
  const std::string input = call.find("input")->asString();
  // Counts back from the end: the payload is the last part, and the self-test prompt must fill the
  // characters just before it. This needs json::write to give back the same length that was sent.
  EXPECT_EQ(input.substr(input.size() - json::write(payload).size() - kSelfTestPrompt.size(), kSelfTestPrompt.size()),
            kSelfTestPrompt);
  EXPECT_EQ(input.find(kBusinessPromptSentences[0]), std::string::npos);
  EXPECT_FALSE(exists(claimOf(m)));
  EXPECT_FALSE(exists(pendingUsage()));
  EXPECT_EQ(h_.service().requestCount("POST", activityPath()), activity);
}

TEST_F(CodexExecutionTest, SilenceAndBoundedReplies) {
  // Two blanks and 9437182 letters make 9437184 bytes, which is 9 MiB. The leading blanks are
  // there to show whether the text gets trimmed.
  const std::string big = "  " + std::string((9u << 20) - 2, 'x');
  const struct {
    const char* control;
    bool privateRun;
    std::optional<std::string> reply;  // nullopt: the private-reply error
  } cases[] = {
      {R"({"exec":{"outcome":"no_reply"}})", false, ""},
      {R"({"exec":{"outcome":"silence"}})", false, ""},
      {R"({"exec":{"reply":"  [NO_REPLY]  \n"}})", false, ""},
      {R"({"exec":{"reply":"\n  answer with blanks \n"}})", false, "answer with blanks"},
      {R"({"exec":{"outcome":"oversized"}})", false, codexBoundedReply(big)},
      {R"({"exec":{"private":"no_reply"}})", true, std::nullopt},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    h_.codex().setControl(c.control);
    const CodexBridgeMessage m = h_.post("question");
    Result<std::string> reply = run({m}, c.privateRun);
    // A private run has to produce a text, so silence is an error there. It is no preflight error,
    // because Codex had already been started.
    if (!c.reply) {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().is(kErrPrivateReplyRequired));
      EXPECT_FALSE(isCodexPreflightError(reply.error()));
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply.value(), *c.reply);
    (void)platform::removeFile(pendingUsage());
  }
  // The oversized row compares with codexBoundedReply itself, so this line pins down one property
  // on its own: the blanks at the start survive, unlike in the short reply trimmed above.
  EXPECT_EQ(codexBoundedReply(big).substr(0, 4), "  xx");
}

TEST_F(CodexExecutionTest, FakeSequenceGivesEachBusinessRunItsOutcome) {
  CodexBridge& b = open();
  // Three entries serve four runs, and the fourth is silent again, as after the last entry.
  h_.codex().setControl(R"({"exec":{"sequence":["silence","reply","no_reply"]}})");
  std::vector<std::string> replies;
  for (int i = 0; i < 4; ++i) {
    if (i == 1) {
      // The probe sits between the first and second run on purpose. Had it used up an entry, the
      // second run would get "no_reply" and the expected "reply" would not appear.
      ASSERT_TRUE(b.readiness().probeReplyReadiness(ctx_).ok());  // probes take no entry
    }
    const CodexBridgeMessage m = h_.post("turn " + std::to_string(i));
    Result<std::string> reply = run({m});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    // The fake's reply contains the message id, which differs each time, so it is mapped to a
    // fixed word before the lists are compared.
    replies.push_back(reply.value() == "fake reply to " + m.id ? "reply" : reply.value());
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"", "reply", "", ""}));
}

TEST_F(CodexExecutionTest, UsedUpBudgetAnswersWithItsNoticeInsteadOfRunning) {
  // A limit of 0 means no limit, and reaching a limit exactly already stops the run, as 10 of 10
  // does. When blocking_unpriced_count is given it decides instead of unpriced_count: 5 unpriced
  // with 0 blocking runs, 0 unpriced with 1 blocking does not.
  const struct {
    const char* extra;
    std::string notice;  // empty: Codex runs
  } cases[] = {
      {R"({"limit_tokens":0,"used_tokens":500})", ""},
      {R"({"limit_tokens":10,"used_tokens":10})", std::string(kQuotaTokenNotice)},
      {R"({"limit_cost_micros":100,"used_cost_micros":100,"unpriced_count":0})", std::string(kQuotaCostNotice)},
      {R"({"limit_cost_micros":100,"used_cost_micros":1,"unpriced_count":1})", std::string(kQuotaUnpricedNotice)},
      {R"({"limit_cost_micros":100,"used_cost_micros":1,"unpriced_count":5,"blocking_unpriced_count":0})", ""},
      {R"({"limit_cost_micros":100,"used_cost_micros":1,"unpriced_count":0,"blocking_unpriced_count":1})",
       std::string(kQuotaUnpricedNotice)},
      {R"({"limit_cost_micros":0,"used_cost_micros":5,"unpriced_count":3})", ""},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    h_.service().setWeeklyUsage(1000000, json::parse(c.extra).value());
    // The recorded calls add up over the rows, so each row compares with its own starting count.
    const std::size_t before = h_.codex().execCalls().size();
    const CodexBridgeMessage m = h_.post("task");
    Result<std::string> reply = run({m});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (c.notice.empty()) {
      EXPECT_EQ(h_.codex().execCalls().size(), before + 1);
      (void)platform::removeFile(pendingUsage());
      continue;
    }
    // The notice arrives as an ordinary successful reply. Since nothing was launched, neither
    // archive nor claim may exist for the message.
    EXPECT_EQ(reply.value(), c.notice);
    EXPECT_EQ(h_.codex().execCalls().size(), before);
    EXPECT_FALSE(exists(archiveOf(m)));
    EXPECT_FALSE(exists(claimOf(m)));
  }
}

TEST_F(CodexExecutionTest, FailuresBeforeLaunchLeaveNothingOfTheirOwn) {
  CodexBridge& b = open();
  // Checks that the error is wrapped as a preflight failure and returns the cause inside, which is
  // what the tests compare. If the run unexpectedly succeeded, a plain error lets the lambda
  // return and the comparison fail.
  const auto preflightCause = [](const Result<std::string>& r) -> Error {
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(!r.ok() && isCodexPreflightError(r.error()));
    return r.ok() ? Error::plain("") : codexPreflightCause(r.error());
  };

  // An archive left by an interrupted run is nobody's to remove here.
  const CodexBridgeMessage left = h_.post("interrupted earlier");
  aq::testing::writeFileOrDie(archiveOf(left), "earlier text");
  // The existing archive makes the run stop, and its text must stay as it was because this run did
  // not create it.
  EXPECT_TRUE(preflightCause(run({left})).is(kErrCreateReplyArchive));
  EXPECT_EQ(readAll(archiveOf(left)), "earlier text");

  // A claim already there: the archive this run made is removed again.
  const CodexBridgeMessage claimed = h_.post("claimed earlier");
  // Only the claim is written beforehand, so the run gets as far as creating its archive and then
  // has to take it back.
  ASSERT_TRUE(b.ledger().writeClaim(codexMessageKey(claimed.id)).ok());
  EXPECT_TRUE(preflightCause(run({claimed})).is(kErrReconciliation));
  EXPECT_FALSE(exists(archiveOf(claimed)));

  // Another agent's state.
  b.ledger().state().User = "someone-else";
  EXPECT_TRUE(preflightCause(run({h_.post("who")})).is(kErrSessionEmployeeDiffers));
  // The right user is put back, otherwise the paused case would stop at the user check and never
  // reach its own error.
  b.ledger().state().User = h_.profile().User.find("id")->asString();

  // A paused conversation.
  ASSERT_TRUE(h_.service().setAutomationPaused(h_.conversation(), true));
  EXPECT_TRUE(preflightCause(run({h_.post("paused")})).is(kErrConversationUnavailable));
  ASSERT_TRUE(h_.service().setAutomationPaused(h_.conversation(), false));

  // Covers all four refusals above at once: none of them started Codex.
  EXPECT_TRUE(h_.codex().execCalls().empty());
  // An empty batch is refused with a plain error that is compared directly, without unwrapping a
  // preflight cause.
  Result<std::string> empty = run({});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(kErrNoBatchMessages));

  CodexBridgeOptions badProfile = h_.options();
  // A profile name that starts with a dash does not stop open(). The refusal comes when the
  // override is built.
  badProfile.Profile = "-p1";
  CodexBridge& other = open(badProfile);
  Result<std::string> override = other.codex().feedbackMCPOverride(false);
  ASSERT_FALSE(override.ok());
  EXPECT_TRUE(override.error().is(kErrInvalidBridgeMCPProfile));
}

TEST_F(CodexExecutionTest, RunningPhaseIsSavedBeforeLaunch) {
  CodexBridge& b = open();
  const CodexBridgeMessage m = h_.post("pending");
  CodexBridgePending pending;
  pending.event_id = 7;
  pending.message = m;
  pending.messages = {m};
  pending.event_ids = {7};
  pending.phase = std::string(kPhasePreflight);
  b.ledger().state().pending = pending;
  // The preflight phase has to be on disk before the run, so that finding "running" afterwards can
  // only be the work of the run itself.
  ASSERT_TRUE(b.ledger().save().ok());
  // Codex sees the state as it is while it runs.
  h_.codex().setControl(R"({"exec":{"outcome":"crash"}})");
  (void)run({m});
  // Reads the file and not the state in memory, since only what was saved would survive the end of
  // the bridge.
  auto saved = json::parse(readAll(b.ledger().statePath()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().find("pending")->find("phase")->asString(), "running");
}

TEST_F(CodexExecutionTest, FailuresAfterLaunchKeepTheEvidence) {
  const struct {
    const char* control;
    // Points at the shared error constants, so a row can name which one is() has to match.
    const ErrorIdentity* error;
  } cases[] = {
      {R"({"exec":{"outcome":"fail"}})", &kErrCodexIncomplete},
      {R"({"exec":{"outcome":"crash"}})", &kErrCodexIncomplete},
      {R"({"exec":{"outcome":"no_usage"}})", &kErrCodexNoUsage},
      // Invalid usage outranks everything, the failed exit included.
      {R"({"exec":{"outcome":"reply","usage":{"input_tokens":5}}})", &kErrInvalidTurnUsage},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    h_.codex().setControl(c.control);
    const CodexBridgeMessage m = h_.post("task");
    Result<std::string> reply = run({m});
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().is(*c.error)) << reply.error().message();
    // Callers tell by this check whether Codex may already have acted. After a launch the answer
    // must be no, and the claim and archive stay as evidence of the attempt.
    EXPECT_FALSE(isCodexPreflightError(reply.error()));
    EXPECT_TRUE(exists(claimOf(m)));
    EXPECT_TRUE(exists(archiveOf(m)));
  }
}

TEST_F(CodexExecutionTest, HangingCodexEndsAtTheDeadlineOrWithTheContext) {
  // The same time-out is reported differently by run kind: a business run names the deadline, a
  // private one only says that Codex did not complete.
  const struct {
    const char* name;
    bool privateRun;
    bool cancel;
    const ErrorIdentity* error;
  } cases[] = {
      {"business deadline", false, false, &kErrCodexDeadline},
      {"private deadline", true, false, &kErrCodexIncomplete},
      {"context ends", false, true, &http::kCancelled},
  };
  CodexBridgeOptions o = h_.options();
  o.Timeout = std::chrono::seconds(1);
  h_.codex().setControl(R"({"exec":{"outcome":"hang","private":"hang"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(o);
    // A cancelled token would end the next run at once, so each row starts with a new one.
    ctx_ = std::make_shared<CancelToken>();
    std::thread canceller;
    if (c.cancel) {
      // Well inside the deadline, which the context must beat.
      canceller = std::thread([ctx = ctx_] {
        // The lambda holds its own shared pointer, so the token lives as long as the thread does.
        // 200 ms leaves time for the launch and is well below the one-second limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx->cancel();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> reply = run({h_.post("hang")}, c.privateRun);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT, because leaving the function with a joinable thread would
    // terminate the whole test program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().is(*c.error)) << reply.error().message();
    // The bound is generous for slow machines and only has to show that the hanging child does not
    // hold up the run.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The fake starts a process of its own and records its pid. Ending just the direct child would
    // leave that one running. The record is removed after each row so that the next cannot read an
    // old pid.
    const int grandchild = h_.codex().grandchildPid();
    ASSERT_GT(grandchild, 0);
    // A killed process may take a moment to disappear, so its state is polled for up to ten
    // seconds instead of being checked once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processGone(grandchild) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(processGone(grandchild)) << grandchild;
    (void)platform::removeFile(h_.codex().path() + "/fake-codex-grandchild.pid");
  }
}

TEST_F(CodexExecutionTest, EnvironmentDropsOurVariablesAndSetsOneCodexHome) {
  // The names differ in case on purpose: our prefix has to be dropped in any spelling, and an
  // inherited codex_home must not stand beside the configured CODEX_HOME.
  aq::testing::ScopedEnv ours("AGENT_QUORVEL_HOME", "/somewhere");
  aq::testing::ScopedEnv mixed("agent_quorvel_token", "secret");
  aq::testing::ScopedEnv lower("codex_home", "/inherited");
  aq::testing::ScopedEnv kept("AQ_EXEC_TEST_KEPT", "yes");
  const auto count = [](const std::vector<std::string>& env, const std::string& prefix, bool caseless) {
    std::size_t n = 0;
    for (std::string e : env) {
      if (caseless) {
        // Turns the whole entry to upper case, value included, so a caseless prefix has to be
        // given in capitals. The cast is needed because toupper is undefined for negative char
        // values.
        for (char& ch : e) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      if (e.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  };

  CodexBridge& b = open();
  std::vector<std::string> env = b.codex().codexEnvironment();
  EXPECT_EQ(count(env, "AGENT_QUORVEL_", true), 0u);
  EXPECT_EQ(count(env, "CODEX_HOME=", true), 1u);
  // The configured home is appended last, after the inherited variables.
  EXPECT_EQ(env.back(), "CODEX_HOME=" + h_.codex().path());
  EXPECT_EQ(count(env, "AQ_EXEC_TEST_KEPT=yes", false), 1u);

  // What the child got is exactly that.
  ASSERT_TRUE(run({h_.post("env")}).ok());
  const json::Value call = lastCall();
  const json::Value* childEnv = call.find("env");
  std::vector<std::string> seen;
  for (const json::Member& m : childEnv->members()) seen.push_back(m.key + "=" + m.value.asString());
  // The comparison covers order as well as content, so a variable added on the way to the child
  // would show up here.
  EXPECT_EQ(seen, env);

  CodexBridgeOptions noHome = h_.options();
  // With no home configured, the inherited codex_home passes through in its own spelling, while
  // our variables are still dropped.
  noHome.CodexHome.clear();
  env = open(noHome).codex().codexEnvironment();
  EXPECT_EQ(count(env, "codex_home=/inherited", false), 1u);
  EXPECT_EQ(count(env, "AGENT_QUORVEL_", true), 0u);
}

TEST_F(CodexExecutionTest, HealthReporterSeesEachModelTurn) {
  aq::testing::TempDir healthDir;
  std::unique_ptr<BridgeHealth> health;
  // The record as the supervisor would read it next.
  const auto current = [&health] {
    EXPECT_TRUE(health->write().ok());
    return health->snapshot();
  };
  {
    // Both variables are set only while create() runs and are restored at the end of the block.
    // The second one is named run and hides the fixture's run() inside this block.
    aq::testing::ScopedEnv file(std::string(kEnvSupervisorHealthFile), healthDir.sub("health.json"));
    aq::testing::ScopedEnv run(std::string(kEnvSupervisorRunID), "run-0123456789abcdef");
    Result<std::unique_ptr<BridgeHealth>> made = BridgeHealth::create();
    ASSERT_TRUE(made.ok()) << made.error().message();
    health = std::move(made).value();
  }
  CodexBridgeOptions o = h_.options();
  o.Timeout = std::chrono::seconds(1);
  CodexBridge& b = open(o);
  // The bridge receives a plain pointer and the test keeps ownership, so health has to live
  // through every run below.
  b.runtime().health = health.get();

  // A run that never launched leaves no deadline and no failure behind.
  const CodexBridgeMessage claimed = h_.post("claimed");
  // The claim already there makes the run fail before launch, which is the case that must leave
  // the health record untouched.
  ASSERT_TRUE(b.ledger().writeClaim(codexMessageKey(claimed.id)).ok());
  ASSERT_FALSE(run({claimed}).ok());
  EXPECT_EQ(current().DeadlineAt, kZeroTime);
  EXPECT_EQ(current().Code, "");

  // A completed run clears its deadline; one past it is the model's time-out.
  ASSERT_TRUE(run({h_.post("fine")}).ok());
  EXPECT_EQ(current().DeadlineAt, kZeroTime);
  h_.codex().setControl(R"({"exec":{"outcome":"hang"}})");
  Result<std::string> hung = run({h_.post("hang")});
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(hung.error().is(kErrCodexDeadline)) << hung.error().message();
  const BridgeHealthSnapshot after = current();
  EXPECT_EQ(after.Code, std::string(kCodeModelTimeout));
  EXPECT_EQ(after.Phase, "recovering");
  // Unlike a completed run, one that passed its deadline keeps it in the record along with the
  // time-out code.
  EXPECT_NE(after.DeadlineAt, kZeroTime);
}

}  // namespace
}  // namespace aq::bridges
