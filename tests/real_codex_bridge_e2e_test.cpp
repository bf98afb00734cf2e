// The real Codex command line (@openai/codex, installed by
// scripts/install-deps.sh) as a peer: it talks to the stub model server, and
// everything — the local service, the stub, the built executable and Codex —
// runs inside a user and network namespace whose only interface is loopback,
// so nothing Codex tries can leave the machine. Skipped, saying why, where
// Codex is not installed or the namespace cannot be made.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/base/http.h"
#include "client/base/json.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/codex_executable.h"
#include "client/core/fixed_errors.h"
#include "client/mcp/tools.h"
#include "client/platform/files.h"
#include "testing/fakes/stub_model_server.h"
#include "testing/local_service/local_service.h"
#include "testing/support/loopback_namespace.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::StubModelServer;
namespace fs = std::filesystem;

std::vector<json::Value> jsonLines(const std::string& out) {
  std::vector<json::Value> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::parse(line); v.ok()) lines.push_back(*v);
  }
  return lines;
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Inside the namespace: the stub model server, a workspace, and a Codex home
// that points Codex at the stub. Call prepare() after AQ_IN_LOOPBACK_NAMESPACE.
class RealCodexPeer : public ::testing::Test {
 protected:
  void prepare() {
    ASSERT_EQ(aq::testing::networkInterfaces(), std::vector<std::string>{"lo"})
        << "the scenario must see loopback only";
    launcher_ = aq::testing::installedCodexLauncher();
    if (launcher_.empty()) {
      GTEST_SKIP() << "the real Codex (@openai/codex from the npm registry) is not installed under "
                   << AQ_SOURCE_DIR << "/third_party/npm; scripts/install-deps.sh could not install it";
    }
    auto native = bridges::resolveCodexExecutable(launcher_);
    ASSERT_TRUE(native.ok()) << native.error().message();
    codex_ = *native;
    // Codex warns on every run when its home lies below the temporary directory.
    codexHome_ = std::string(AQ_BINARY_DIR) + "/real-codex-e2e/" + fs::path(scratch_.path()).filename().string();
    fs::remove_all(codexHome_);
    ASSERT_TRUE(aq::testing::writeCodexProviderConfig(codexHome_, model_.baseURL()).ok());
    workspace_ = scratch_.sub("workspace");
    fs::create_directories(workspace_);
  }

  void TearDown() override {
    if (!codexHome_.empty()) fs::remove_all(codexHome_);
  }

  // The environment every Codex run of these tests gets on top of ours.
  ProgramOptions codexOptions() const {
    ProgramOptions opts;
    opts.env["CODEX_HOME"] = codexHome_;
    opts.env[StubModelServer::kKeyVariable] = StubModelServer::kKey;
    opts.env["OPENAI_API_KEY"] = std::nullopt;
    opts.timeout = std::chrono::seconds(120);
    return opts;
  }

  aq::testing::TempDir scratch_;
  StubModelServer model_;
  // The npm launcher, as an operator names it, and the native executable it leads to.
  std::string launcher_, codex_;
  std::string codexHome_, workspace_;
};

TEST_F(RealCodexPeer, AnswersTheReadinessProbeThroughTheStub) {
  AQ_IN_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(prepare());
  if (IsSkipped()) return;

  // The bridge's readiness probe, as it runs Codex.
  const std::string reply = scratch_.sub("reply.txt");
  const std::string probe =
      "This is a private local reply-readiness probe with no business task or conversation. Do not call "
      "tools, access files, contact anyone or change settings. Return exactly \"READY\" as the final response.";
  ProgramOptions opts = codexOptions();
  opts.input = probe;
  ProgramResult r = aq::testing::runProgram(
      codex_,
      {"exec", "--json", "--ephemeral", "-s", "read-only", "-C", workspace_, "--skip-git-repo-check", "-c",
       "mcp_servers={}", "-c", "web_search=\"disabled\"", "-c", "model_reasoning_effort=\"low\"",
       "--output-last-message", reply, "-"},
      opts);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(trimmed(*platform::readFile(reply)), "READY");

  // One turn reached the stub, carrying the task, the provider's key and model.
  std::vector<aq::testing::ModelRequest> turns = model_.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(trimmed(turns[0].prompt), probe);
  EXPECT_EQ(turns[0].authorization, std::string("Bearer ") + StubModelServer::kKey);
  EXPECT_EQ(turns[0].model, StubModelServer::kModel);
  EXPECT_EQ(turns[0].answer.text, "READY");

  // Codex's own event lines carry the message and the usage the stub reported.
  bool sawMessage = false, sawUsage = false;
  for (const json::Value& line : jsonLines(r.out)) {
    const std::string type = line.find("type") ? line.find("type")->asString() : "";
    if (type == "item.completed" && line.find("item")->find("type")->asString() == "agent_message") {
      EXPECT_EQ(line.find("item")->find("text")->asString(), "READY");
      sawMessage = true;
    }
    if (type == "turn.completed") {
      const json::Value* usage = line.find("usage");
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ(usage->find("input_tokens")->asInt64(), turns[0].inputTokens);
      EXPECT_EQ(usage->find("output_tokens")->asInt64(), turns[0].outputTokens);
      sawUsage = true;
    }
  }
  EXPECT_TRUE(sawMessage) << r.out;
  EXPECT_TRUE(sawUsage) << r.out;
}

// Waits, with a generous deadline, until `done` holds; false when it never did.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The NUL-separated strings of /proc/PID/FILE (cmdline, environ).
std::vector<std::string> procStrings(const std::string& pid, const char* file) {
  std::vector<std::string> out;
  auto text = platform::readFile("/proc/" + pid + "/" + file);
  if (!text.ok()) return out;
  std::stringstream in(*text);
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

// The processes of this machine whose command line or environment holds `mark`.
std::vector<std::string> processesMarkedWith(const std::string& mark) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"/cmdline", "/environ"}) {
      auto text = platform::readFile(entry.path().string() + file);
      if (text.ok() && text->find(mark) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The statuses of the bridge's status lines, in order.
std::vector<std::string> statuses(const std::string& out) {
  std::vector<std::string> seen;
  for (const json::Value& line : jsonLines(out)) {
    if (const json::Value* s = line.find("status"); s != nullptr && s->isString()) seen.push_back(s->asString());
  }
  return seen;
}

// The tools Codex offered the model under the MCP server `name` in one turn.
std::vector<std::string> mcpTools(const aq::testing::ModelRequest& turn, const std::string& name) {
  std::vector<std::string> tools;
  const json::Value* list = turn.body.isObject() ? turn.body.find("tools") : nullptr;
  if (list == nullptr || !list->isArray()) return tools;
  for (const json::Value& tool : list->items()) {
    const json::Value* n = tool.find("name");
    const json::Value* inner = tool.find("tools");
    if (n == nullptr || !n->isString() || n->asString() != "mcp__" + name || inner == nullptr) continue;
    for (const json::Value& t : inner->items()) tools.push_back(t.find("name")->asString());
  }
  return tools;
}

constexpr const char* kBusinessReply = "Hello from the real Codex, through the stub.";
// A message whose task makes the stub's model choose silence.
constexpr const char* kQuietRequest = "Nothing for you here, please stay quiet.";
// A message whose turn the stub's model never finishes.
constexpr const char* kEndlessRequest = "Take all the time you need with this one.";

// An enrolled profile "default" with the local service, and `codex-bridge`
// running the real Codex for it; all inside the namespace.
class RealCodexBridge : public RealCodexPeer {
 protected:
  void enrol() {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    home_ = scratch_.sub("agent home");
    ProgramOptions opts = bridgeOptions();
    opts.env["AGENT_QUORVEL_INVITE"] = service_.createInvitation();
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, {"setup", "--server", service_.url()}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    agent_ = service_.agentIds().at(0);
    conversation_ = service_.agentConversationId(agent_);
    ASSERT_FALSE(conversation_.empty());
    model_.setScript([](const std::string& prompt) {
      if (aq::testing::isReadinessPrompt(prompt)) return aq::testing::ModelAnswer{"READY"};
      if (prompt.find("\"private_self_test\"") != std::string::npos) {
        return aq::testing::ModelAnswer{"Self-test answered by the real Codex."};
      }
      if (prompt.find(kQuietRequest) != std::string::npos) return aq::testing::ModelAnswer{"[NO_REPLY]"};
      if (prompt.find(kEndlessRequest) != std::string::npos) return aq::testing::ModelAnswer{"", 200, true};
      return aq::testing::ModelAnswer{kBusinessReply};
    });
  }

  ProgramOptions bridgeOptions() const {
    ProgramOptions opts = codexOptions();
    opts.env["AGENT_QUORVEL_HOME"] = home_;
    opts.env["CODEX_HOME"] = std::nullopt;  // the bridge is given it as a flag
    opts.env["http_proxy"] = std::nullopt;
    opts.env["https_proxy"] = std::nullopt;
    opts.env["AQ_BRIDGE_OUT"] = bridgeOutPath();
    opts.timeout = std::chrono::minutes(3);
    return opts;
  }

  // The bridge, its status lines going to a file of its own that the test
  // watches while it runs.
  aq::testing::RunningProgram startBridge(const std::vector<std::string>& extra = {}) {
    ++bridgesStarted_;
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >\"$AQ_BRIDGE_OUT\"", AQ_EXECUTABLE,
                                     "codex-bridge", "--profile", "default", "--workspace", workspace_,
                                     "--conversation-id", conversation_, "--codex-path", launcher_,
                                     "--codex-home", codexHome_};
    args.insert(args.end(), extra.begin(), extra.end());
    return aq::testing::startProgram("/bin/sh", args, bridgeOptions());
  }

  // The status lines of the bridge started last.
  std::string bridgeOutPath() const { return scratch_.sub("bridge-" + std::to_string(bridgesStarted_) + ".jsonl"); }
  std::string bridgeOut() const {
    auto text = platform::readFile(bridgeOutPath());
    return text.ok() ? *text : std::string();
  }

  bool waitForStatus(const std::string& status) const {
    return eventually([&] {
      for (const std::string& s : statuses(bridgeOut())) {
        if (s == status) return true;
      }
      return false;
    });
  }

  // The messages the agent posted in its conversation.
  std::vector<json::Value> agentMessages() const {
    std::vector<json::Value> mine;
    const json::Value all = service_.messages(conversation_);
    for (const json::Value& m : all.items()) {
      if (m.find("sender_id")->asString() == agent_) mine.push_back(m);
    }
    return mine;
  }

  // The agent posted exactly one message: the reply to message `id`, with `text`.
  void expectOnlyReply(const std::string& id, std::string_view text) const {
    std::vector<json::Value> replies = agentMessages();
    ASSERT_EQ(replies.size(), 1u) << json::write(service_.messages(conversation_));
    EXPECT_EQ(replies[0].find("client_message_id")->asString(), std::string(bridges::kCodexReplyIDPrefix) + id);
    EXPECT_EQ(replies[0].find("reply_to")->asString(), id);
    EXPECT_EQ(replies[0].find("body")->find("text")->asString(), text);
  }

  // The model turns that answered a conversation's messages.
  std::vector<aq::testing::ModelRequest> businessTurns() const {
    std::vector<aq::testing::ModelRequest> business;
    for (aq::testing::ModelRequest& t : model_.turns()) {
      if (t.prompt.find("\"incoming_message\"") != std::string::npos &&
          t.prompt.find("\"private_self_test\"") == std::string::npos) {
        business.push_back(std::move(t));
      }
    }
    return business;
  }

  aq::testing::LocalService service_;
  std::string home_, agent_, conversation_;
  int bridgesStarted_ = 0;
};

// Runs the rest of a RealCodexBridge test inside the namespace, enrolled; a
// skip or failure of the enrolment ends it there.
#define AQ_ENROLLED_IN_LOOPBACK_NAMESPACE() \
  AQ_IN_LOOPBACK_NAMESPACE();               \
  ASSERT_NO_FATAL_FAILURE(enrol());         \
  if (IsSkipped()) return

TEST_F(RealCodexBridge, RepliesOnceToAMessageAndStaysSilentWhenCodexChoosesSilence) {
  AQ_ENROLLED_IN_LOOPBACK_NAMESPACE();
  aq::testing::RunningProgram bridge = startBridge();
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();

  const json::Value message = service_.postAsHuman(conversation_, "Could you greet the team for me?");
  const std::string id = message.find("id")->asString();
  ASSERT_TRUE(eventually([&] { return !agentMessages().empty(); })) << bridgeOut();
  ASSERT_TRUE(waitForStatus("replied")) << bridgeOut();
  const json::Value quiet = service_.postAsHuman(conversation_, kQuietRequest);
  ASSERT_TRUE(waitForStatus("skipped")) << bridgeOut();
  ASSERT_EQ(::kill(bridge.pid(), SIGINT), 0);
  ProgramResult done = bridge.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.err, "") << "an interrupt is an orderly end";
  EXPECT_FALSE(done.timedOut);

  // Exactly one reply, under the bridge's client message id, with the model's
  // text; the message Codex chose silence for got none.
  ASSERT_NO_FATAL_FAILURE(expectOnlyReply(id, kBusinessReply));

  // One business turn per message reached the model. The first carried its
  // message, and Codex offered only the profile's feedback tools, from the MCP
  // server it started; the second carried the first exchange as its history.
  std::vector<aq::testing::ModelRequest> business = businessTurns();
  ASSERT_EQ(business.size(), 2u);
  EXPECT_NE(business[0].prompt.find("Could you greet the team for me?"), std::string::npos);
  EXPECT_NE(business[0].prompt.find(id), std::string::npos);
  EXPECT_EQ(business[0].prompt.find(kBusinessReply), std::string::npos);
  EXPECT_EQ(mcpTools(business[0], "orvane_default"),
            (std::vector<std::string>{"feedback_create", "feedback_get", "feedback_list", "feedback_reply"}));
  EXPECT_NE(business[1].prompt.find(quiet.find("id")->asString()), std::string::npos);
  EXPECT_NE(business[1].prompt.find("Could you greet the team for me?"), std::string::npos);
  EXPECT_NE(business[1].prompt.find(kBusinessReply), std::string::npos);

  // The usage the stub reported for that turn reached the service once, for this message.
  std::vector<json::Value> usage;
  const json::Value state = service_.selftestState();
  for (const json::Value& u : state.find("token_usage")->items()) {
    if (u.find("body")->find("task_id")->asString() == id) usage.push_back(u);
  }
  ASSERT_EQ(usage.size(), 1u) << json::write(state);
  EXPECT_EQ(usage[0].find("body")->find("total_tokens")->asInt64(),
            business[0].inputTokens + business[0].outputTokens);
  EXPECT_EQ(usage[0].find("posts")->asInt64(), 1);
  // The stopped bridge withdrew its claim to answer automatically.
  EXPECT_FALSE(state.find("reply_leases")->items().empty()) << "the running bridge claimed the lease";
  for (const json::Value& lease : state.find("reply_leases")->items()) {
    EXPECT_FALSE(lease.find("ready")->asBool()) << json::write(lease);
  }

  const std::vector<std::string> seen = statuses(bridgeOut());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "initializing");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "replied"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "skipped"), 1);
  EXPECT_EQ(processesMarkedWith(workspace_), std::vector<std::string>{}) << "no Codex outlives the bridge";
}

TEST_F(RealCodexBridge, AnInterruptedRunIsNeverRunAgainAndGetsTheInterruptionNotice) {
  AQ_ENROLLED_IN_LOOPBACK_NAMESPACE();
  aq::testing::RunningProgram first = startBridge();
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();
  const std::string id = service_.postAsHuman(conversation_, kEndlessRequest).find("id")->asString();
  auto turnsFor = [&] {
    std::size_t n = 0;
    for (const aq::testing::ModelRequest& t : businessTurns()) n += t.prompt.find(id) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return turnsFor() == 1; })) << "Codex is working on the message";

  // The Codex at work got the bridge's environment without the client's own
  // variables, and the Codex home it was given.
  std::size_t running = 0;
  for (const std::string& pid : processesMarkedWith(workspace_)) {
    const std::vector<std::string> args = procStrings(pid, "cmdline");
    if (args.empty() || args[0] != codex_) continue;
    ++running;
    const std::vector<std::string> env = procStrings(pid, "environ");
    EXPECT_EQ(std::count(env.begin(), env.end(), "CODEX_HOME=" + codexHome_), 1);
    for (const std::string& entry : env) EXPECT_FALSE(entry.starts_with("AGENT_QUORVEL_")) << entry;
  }
  EXPECT_EQ(running, 1u);

  // An interrupt ends the bridge in order, and Codex with it, long before the deadline.
  ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
  ProgramResult stopped = first.wait();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_FALSE(stopped.timedOut);
  EXPECT_TRUE(eventually([&] { return processesMarkedWith(workspace_).empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(agentMessages().empty());

  // The next bridge delivers the interruption notice for it and does not ask Codex again.
  aq::testing::RunningProgram second = startBridge();
  ASSERT_TRUE(eventually([&] { return !agentMessages().empty(); })) << bridgeOut();
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();
  ASSERT_EQ(::kill(second.pid(), SIGINT), 0);
  ProgramResult done = second.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  ASSERT_NO_FATAL_FAILURE(expectOnlyReply(id, bridges::kInterruptedNotice));
  EXPECT_EQ(turnsFor(), 1u);
}

TEST_F(RealCodexBridge, FullAccessOffersCodexEveryToolOfTheProfile) {
  AQ_ENROLLED_IN_LOOPBACK_NAMESPACE();
  aq::testing::RunningProgram bridge = startBridge({"--sandbox", "danger-full-access"});
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();
  const std::string id = service_.postAsHuman(conversation_, "Please tidy the shared folder.").find("id")->asString();
  ASSERT_TRUE(eventually([&] { return !agentMessages().empty(); })) << bridgeOut();
  ASSERT_EQ(::kill(bridge.pid(), SIGINT), 0);
  ProgramResult done = bridge.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;

  // Codex took the full-access override: every tool of the table, each approved.
  std::vector<aq::testing::ModelRequest> business = businessTurns();
  ASSERT_EQ(business.size(), 1u);
  std::vector<std::string> expected;
  for (const Tool& tool : allTools()) expected.push_back(tool.name);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> offered = mcpTools(business[0], "orvane_default");
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, expected);
  ASSERT_NO_FATAL_FAILURE(expectOnlyReply(id, kBusinessReply));
}

TEST_F(RealCodexBridge, ARunThatFailsGetsTheFailureNoticeAndEndsTheBridge) {
  AQ_ENROLLED_IN_LOOPBACK_NAMESPACE();
  aq::testing::RunningProgram bridge = startBridge();
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();

  // The model server now refuses every turn as a bad request: Codex gives up and fails.
  model_.setScript([](const std::string&) { return aq::testing::ModelAnswer{"", 400}; });
  const std::size_t turnsBefore = model_.turns().size();
  const std::string id = service_.postAsHuman(conversation_, "Can you check this?").find("id")->asString();
  ProgramResult done = bridge.wait();
  ASSERT_FALSE(done.timedOut) << bridgeOut();
  EXPECT_EQ(done.exitCode, 1);
  EXPECT_NE(done.err.find(kErrCodexModelNotReady.text), std::string::npos) << done.err;
  ASSERT_NO_FATAL_FAILURE(expectOnlyReply(id, bridges::kFailedNotice));
  EXPECT_GT(model_.turns().size(), turnsBefore) << "Codex asked, and was refused";
}

// How the model server fails once the bridge has started, and how many
// turns it still sees: a refusing one none, a stalling one the business turn
// and the readiness probe that follows it.
struct ModelFailure {
  const char* name;
  bool refuse;
  std::size_t turnsAfter;
};

void PrintTo(const ModelFailure& failure, std::ostream* os) { *os << failure.name; }

class RealCodexBridgeDeadline : public RealCodexBridge, public ::testing::WithParamInterface<ModelFailure> {};

INSTANTIATE_TEST_SUITE_P(ModelServer, RealCodexBridgeDeadline,
                         ::testing::Values(ModelFailure{"Refusing", true, 0}, ModelFailure{"Stalling", false, 2}),
                         [](const ::testing::TestParamInfo<ModelFailure>& info) { return std::string(info.param.name); });

TEST_P(RealCodexBridgeDeadline, KillsCodexAtTheDeadline) {
  AQ_ENROLLED_IN_LOOPBACK_NAMESPACE();
  // Short, yet ample for the start-up self-test's own Codex run under a loaded machine.
  constexpr int kTimeoutSeconds = 8;
  aq::testing::RunningProgram bridge = startBridge({"--timeout-seconds", std::to_string(kTimeoutSeconds)});
  ASSERT_TRUE(waitForStatus("started")) << bridgeOut();

  // From now on the model server refuses connections (and Codex would retry
  // forever) or answers no turn to its end.
  if (GetParam().refuse) {
    model_.stop();
  } else {
    model_.setScript([](const std::string&) { return aq::testing::ModelAnswer{"", 200, true}; });
  }
  const std::size_t turnsBefore = model_.turns().size();
  const auto posted = std::chrono::steady_clock::now();
  const json::Value message = service_.postAsHuman(conversation_, "Are you there?");
  const std::string id = message.find("id")->asString();
  ProgramResult done = bridge.wait();
  const auto elapsed = std::chrono::steady_clock::now() - posted;
  ASSERT_FALSE(done.timedOut) << "the bridge never gave up on Codex: " << bridgeOut();

  // The business run ended at its deadline with the time-out notice; the
  // readiness probe that follows failed too, and the bridge ended.
  EXPECT_EQ(done.exitCode, 1);
  EXPECT_NE(done.err.find(kErrCodexModelNotReady.text), std::string::npos) << done.err;
  EXPECT_GE(elapsed, std::chrono::seconds(2 * kTimeoutSeconds)) << "the business run and the probe each wait out their deadline";
  ASSERT_NO_FATAL_FAILURE(expectOnlyReply(id, bridges::kTimeoutNotice));
  EXPECT_EQ(model_.turns().size(), turnsBefore + GetParam().turnsAfter);

  // Codex and everything it started went with their process group.
  EXPECT_TRUE(eventually([&] { return processesMarkedWith(workspace_).empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return processesMarkedWith("AGENT_QUORVEL_HOME=" + home_).empty(); },
                         std::chrono::seconds(30)));
}

// The stub as a program, for trying the bridge by hand: its first line says
// where it listens, the Codex home it writes points there, it answers the
// probe and other tasks, reports each turn on standard error and ends with
// its input.
TEST(StubModelProgram, ServesTurnsUntilItsInputEnds) {
  aq::testing::TempDir dir;
  ProgramOptions opts;
  opts.env["AQ_STUB_OUT"] = dir.sub("out.jsonl");
  aq::testing::RunningProgram stub =
      aq::testing::startProgram("/bin/sh",
                                {"-c", "exec \"$0\" \"$@\" >\"$AQ_STUB_OUT\"", AQ_STUB_MODEL, "--reply",
                                 "hi there", "--codex-home", dir.sub("codex")},
                                opts);
  json::Value first;
  ASSERT_TRUE(eventually([&] {
    auto text = platform::readFile(dir.sub("out.jsonl"));
    auto line = text.ok() ? json::parseFirst(*text) : Result<json::Value>(Error::plain("none yet"));
    if (line.ok()) first = *line;
    return line.ok();
  }, std::chrono::seconds(30)));
  const std::string base = first.find("base_url")->asString();
  EXPECT_EQ(first.find("key_variable")->asString(), StubModelServer::kKeyVariable);
  EXPECT_NE(platform::readFile(dir.sub("codex/config.toml"))->find("base_url = \"" + base + "\""), std::string::npos);

  struct Case {
    std::string task;
    std::string answer;
  };
  const Case cases[] = {{"Return exactly READY.", "READY"}, {"Greet the team.", "hi there"}};
  for (const Case& c : cases) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/responses";
    req.body = R"({"input":[{"role":"user","content":)" + json::write(json::Value(c.task)) + "}]}";
    auto resp = http::perform(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_NE(resp->body.find("\"text\":" + json::write(json::Value(c.answer))), std::string::npos) << resp->body;
  }
  ProgramResult done = stub.wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  const std::vector<json::Value> turns = jsonLines(done.err);
  ASSERT_EQ(turns.size(), 2u) << done.err;
  EXPECT_TRUE(turns[0].find("readiness_probe")->asBool());
  EXPECT_EQ(turns[1].find("answer")->asString(), "hi there");
}

}  // namespace
}  // namespace aq
