// Crash safety of the unattended bridge, end to end: the local service feeds
// fifty human messages over two conversations (the agent's direct
// conversation with its manager and the team conversation) while the built
// `codex-bridge`, running the fake Codex, is killed with SIGKILL at random
// moments, at least ten times, and started again each time. Then it runs
// until every message is settled, and the records of the three parties are
// held against each other: the service's messages, the bridge's ledger and
// state, and the fake Codex's log of every run it started.
//
// What a kill may leave, and what the next start must make of it, is the
// bridge's exactly-once chain (see message_loop.cpp): a batch recorded but not
// launched is read and run again; a batch whose launch was recorded gets the
// interruption notice and is never run again; a reply held in the state is
// posted, again with the same client message id when the post itself may have
// landed; a batch with receipts is only closed.
//
// One kill point is a stop, not a recovery: between the claims of a batch and
// the save of its "running" phase. The claims say "Codex may have run for
// these messages", the state says nothing was launched, and the bridge
// cannot tell which is true, so the next start refuses the batch with
// "delivery_reconciliation_required" and leaves every file for an operator.
// That is the correct outcome, and the bridge prescribes no settlement of its
// own for it, so the test does not count such messages as settled by the
// stop. Nor does it steer its kills around that window (a kill there is as
// likely as anywhere else and must be survivable). Instead it plays the
// operator: it checks that the evidence is exactly that window (claims
// without receipts, no batch left running, and no Codex run in the fake's
// log naming any of those messages, so Codex provably never started for
// them), withdraws those claims, and starts the bridge again; the messages
// then get their one ordinary outcome, and every check below still holds for
// them. How often that happened is printed with the other counts.
//
// A kill can also land between the receipts of a batch of several messages.
// The next start finds the first message's receipt, takes the delivery as
// done, posts nothing, and gives the later messages of the batch receipts of
// their own with the same outcome. The test therefore wants every message
// settled by its own receipt; settledBy still finds the batch through an
// earlier receipt (one of the same conversation whose receipt carries a batch
// event at or above the message's own event) so that a missing receipt is
// reported as such rather than as an unsettled message.
//
// Timing decides where the kills land, so two runs never interleave alike;
// the seed fixes every other choice (outcomes, delays, kill offsets,
// senders). It is printed, and AQ_CHAOS_SEED=N repeats it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/base/json.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/bridge_state.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMessages = 50;
constexpr int kMinKills = 12;
// From this message on the week's budget is used up, so the batches still
// open get the budget notice instead of a run.
constexpr int kBudgetFrom = 44;

using aq::testing::num;
using aq::testing::str;

// The built program as a child whose output goes to files, so its status
// lines can be read while it runs and it can be killed at any moment.
class BridgeProcess {
 public:
  BridgeProcess(const std::vector<std::string>& words, const std::string& logBase)
      : out_(logBase + ".out"), err_(logBase + ".err") {
    platform::SpawnOptions spawn;
    spawn.executable = "/bin/sh";
    // exec keeps the process id, so the kill reaches the bridge itself.
    spawn.args = {"-c", "exec \"$0\" \"$@\" >\"$AQ_CHAOS_OUT\" 2>\"$AQ_CHAOS_ERR\"", AQ_EXECUTABLE};
    spawn.args.insert(spawn.args.end(), words.begin(), words.end());
    std::vector<std::string> env = platform::currentEnvironment();
    env.push_back("AQ_CHAOS_OUT=" + out_);
    env.push_back("AQ_CHAOS_ERR=" + err_);
    spawn.environment = env;
    auto started = platform::spawnProcess(spawn);
    if (started.ok()) proc_ = std::move(started).value();
    else ADD_FAILURE() << started.error().message();
  }

  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }

  // How it ended, when it has.
  std::optional<platform::ExitStatus> ended() {
    if (!proc_) return platform::ExitStatus{127, 0};
    auto r = proc_->waitFor(milliseconds(0));
    return r.ok() ? *r : std::optional<platform::ExitStatus>(platform::ExitStatus{127, 0});
  }

  // Until a status line with this text was printed (true), the program
  // ended, or the limit passed.
  bool waitForStatus(std::string_view status, SteadyClock::duration limit) {
    const std::string needle = "\"status\":\"" + std::string(status) + "\"";
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      if (out().find(needle) != std::string::npos) return true;
      if (ended()) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  void killHard() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGKILL);
    (void)proc_->wait();
  }
  // An orderly end through the interrupt, as an operator stops it.
  std::optional<platform::ExitStatus> interrupt() {
    if (!proc_) return std::nullopt;
    ::kill(proc_->pid(), SIGINT);
    auto r = proc_->waitFor(milliseconds(60000));
    if (r.ok() && *r) return *r;
    killHard();
    return std::nullopt;
  }

 private:
  static std::string text(const std::string& path) {
    auto t = platform::readFile(path);
    return t.ok() ? *t : std::string();
  }

  std::string out_;
  std::string err_;
  std::unique_ptr<platform::Process> proc_;
};

struct Posted {
  std::string id;
  std::string conversation;
  int64_t eventId = 0;
};

// One exec run of the fake that answered a batch: the ids of the messages
// its task named, in order.
using RunMessages = std::vector<std::string>;

class BridgeChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = profileDir("default");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    auto p = setup(dir_, svc_.url(), svc_.createInvitation());
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_FALSE(svc_.agentIds().empty());
    agent_ = svc_.agentIds().back();
    direct_ = svc_.agentConversationId(agent_);
    team_ = svc_.teamConversationId();
    ASSERT_FALSE(direct_.empty());
    workspace_ = home_.sub("workspace");
    ASSERT_TRUE(platform::createDirectories(workspace_).ok());
    ASSERT_TRUE(platform::createDirectories(codex_.path()).ok());
  }

  // A failed run leaves its files (bridge output, ledger, state, the fake's
  // call log) for whoever repeats it.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string keep = home_.path() + "-kept";
    platform::SpawnOptions copy;
    copy.executable = "/bin/cp";
    copy.args = {"-a", home_.path(), keep};
    if (platform::runProcess(copy).ok()) std::cout << "files of the failed run: " << keep << std::endl;
  }

  std::vector<std::string> bridgeWords() const {
    return {"codex-bridge",       "--workspace",       workspace_,      "--codex-path", testing::fakeCodexPath(),
            "--codex-home",       codex_.path(),       "--conversation-scope", "all",   "--merge-window-ms",
            "400",                "--timeout-seconds", "120"};
  }

  std::string ledgerPath(const std::string& messageId, const char* ending) const {
    return platform::joinPath(platform::joinPath(dir_, "codex-ledger"), bridges::codexMessageKey(messageId) + ending);
  }
  std::optional<json::Value> receipt(const std::string& messageId) const {
    auto text = platform::readFile(ledgerPath(messageId, ".done.json"));
    if (!text.ok()) return std::nullopt;
    auto v = json::parse(*text);
    EXPECT_TRUE(v.ok()) << "receipt of " << messageId << ": " << *text;
    return v.ok() ? std::optional<json::Value>(*v) : std::nullopt;
  }
  bool claimed(const std::string& messageId) const {
    return platform::readFile(ledgerPath(messageId, ".claim")).ok();
  }

  // Every receipt of a posted message, by message id.
  std::map<std::string, json::Value> receipts() const {
    std::map<std::string, json::Value> out;
    for (const Posted& p : posted_) {
      if (std::optional<json::Value> r = receipt(p.id)) out[p.id] = *r;
    }
    return out;
  }
  // The message whose receipt settles p: p itself, an earlier message of its
  // batch (see the top of this file), or none. Needs the event ids.
  const Posted* settledBy(const Posted& p, const std::map<std::string, json::Value>& receipts) const {
    if (receipts.count(p.id) > 0) return &p;
    for (const Posted& f : posted_) {
      auto r = receipts.find(f.id);
      if (r != receipts.end() && f.conversation == p.conversation && f.eventId < p.eventId &&
          p.eventId <= num(r->second, "event_id")) {
        return &f;
      }
    }
    return nullptr;
  }
  json::Value state() const {
    const std::string path = platform::joinPath(
        platform::joinPath(platform::joinPath(dir_, "codex-bridge"), bridges::codexMessageKey(direct_)), "state.json");
    auto text = platform::readFile(path);
    if (!text.ok()) return json::Value();
    auto v = json::parse(*text);
    EXPECT_TRUE(v.ok()) << *text;
    return v.ok() ? *v : json::Value();
  }

  void post(std::mt19937_64& rng) {
    const int n = static_cast<int>(posted_.size()) + 1;
    const bool toTeam = rng() % 2 == 0;
    const std::string conv = toTeam ? team_ : direct_;
    const std::string sender = !toTeam || rng() % 2 == 0 ? svc_.managerId() : svc_.colleagueId();
    json::Value m = svc_.postAsHuman(conv, "chaos message " + std::to_string(n), sender);
    ASSERT_TRUE(m.isObject()) << "post " << n;
    posted_.push_back(Posted{str(m, "id"), conv, 0});
    if (n == kBudgetFrom) svc_.setWeeklyUsage(1);
  }

  // The event of every posted message, from the service's record.
  void learnEventIds() {
    std::map<std::string, int64_t> byMessage;
    const json::Value snap = svc_.snapshot();
    for (const json::Value& e : snap.find("events")->items()) {
      if (str(e, "type") != "message.created" || !e.find("data")) continue;
      byMessage[str(*e.find("data"), "id")] = num(e, "id");
    }
    for (Posted& p : posted_) p.eventId = byMessage[p.id];
  }

  // The batches the fake was asked to answer; probes and the private
  // self-test name no conversation messages and are left out.
  std::vector<RunMessages> businessRuns() const {
    std::vector<RunMessages> runs;
    for (const json::Value& call : codex_.calls()) {
      const std::string input = str(call, "input");
      const std::size_t key = input.rfind("\"authenticated_conversation\"");
      if (key == std::string::npos) continue;
      const std::size_t open = input.rfind('{', key);
      auto payload = json::parseFirst(std::string_view(input).substr(open));
      EXPECT_TRUE(payload.ok()) << input.substr(open, 400);
      if (!payload.ok()) continue;
      const json::Value* conv = payload->find("authenticated_conversation");
      if (conv && str(*conv, "kind") == "private_self_test") continue;
      RunMessages ids;
      if (const json::Value* list = payload->find("incoming_messages")) {
        for (const json::Value& m : list->items()) ids.push_back(str(m, "id"));
      }
      runs.push_back(ids);
    }
    return runs;
  }

  // After every stop: the cursor never lies at or past a message without a
  // receipt, and a batch in flight lies above it.
  void checkCursor(const char* when) {
    learnEventIds();
    const json::Value st = state();
    if (st.isNull()) return;  // not opened yet
    const int64_t cursor = num(st, "cursor");
    const std::map<std::string, json::Value> settled = receipts();
    for (const Posted& p : posted_) {
      if (p.eventId <= cursor) {
        EXPECT_NE(settledBy(p, settled), nullptr)
            << when << ": cursor " << cursor << " passed message " << p.id << " (event " << p.eventId << ")";
      }
    }
    if (const json::Value* pending = st.find("pending")) {
      EXPECT_GT(num(*pending, "event_id"), cursor) << when;
    }
  }

  // The bridge ended by itself. The one accepted reason is the claim of a
  // batch whose launch was never recorded (see the top of this file); the
  // operator withdraws those claims once the evidence shows Codex never
  // started for them. Anything else fails the test.
  bool reconcile(BridgeProcess& bridge) {
    const std::string err = bridge.err();
    if (err.find("Codex execution evidence requires reconciliation") == std::string::npos) {
      ADD_FAILURE() << "the bridge stopped by itself\nstderr: " << err << "\nstdout: " << bridge.out();
      return false;
    }
    const json::Value st = state();
    if (const json::Value* pending = st.find("pending")) {
      EXPECT_EQ(str(*pending, "phase"), "preflight") << "a launched batch cannot need an operator";
    }
    std::set<std::string> launched;
    for (const RunMessages& run : businessRuns()) launched.insert(run.begin(), run.end());
    learnEventIds();
    const std::map<std::string, json::Value> settled = receipts();
    std::vector<std::string> held;
    for (const Posted& p : posted_) {
      if (claimed(p.id) && settledBy(p, settled) == nullptr) held.push_back(p.id);
    }
    EXPECT_FALSE(held.empty()) << "a reconciliation stop without a held claim\nstderr: " << err;
    for (const std::string& id : held) {
      EXPECT_EQ(launched.count(id), 0u) << "claim of " << id << " withdrawn, yet Codex ran for it";
      EXPECT_TRUE(platform::removeFile(ledgerPath(id, ".claim")).ok());
    }
    ++reconciliations_;
    return !held.empty();
  }

  // Waits while the bridge runs, checking the cursor as it moves: a receipt
  // is written before the cursor passes its message, so what a reading of
  // the cursor covers must already have its receipt.
  void watch(milliseconds total) {
    const auto until = SteadyClock::now() + total;
    while (SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(milliseconds(200), until - SteadyClock::now()));
      checkCursor("while running");
    }
  }

  void setFakeOutcome(std::mt19937_64& rng) {
    static const char* const kOutcomes[] = {"reply", "reply", "reply", "silence", "no_reply"};
    const std::string outcome = kOutcomes[rng() % 5];
    const int delay = static_cast<int>(rng() % 700);
    codex_.setControl(R"({"exec":{"outcome":")" + outcome + R"(","delay_ms":)" + std::to_string(delay) + "}}");
  }

  bool allSettled() {
    learnEventIds();
    const std::map<std::string, json::Value> settled = receipts();
    for (const Posted& p : posted_) {
      if (settledBy(p, settled) == nullptr) return false;
    }
    const json::Value st = state();
    return !st.isNull() && st.find("pending") == nullptr;
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  testing::LocalService svc_;
  testing::FakeCodexHome codex_{home_.sub("codex-home")};
  std::string dir_;
  std::string agent_;
  std::string direct_;
  std::string team_;
  std::string workspace_;
  std::vector<Posted> posted_;
  int reconciliations_ = 0;
};

TEST_F(BridgeChaosTest, KilledAtRandomEveryMessageGetsExactlyOneOutcome) {
  uint64_t seed = static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count());
  if (auto fixed = platform::getEnv("AQ_CHAOS_SEED"); fixed && !fixed->empty()) seed = std::stoull(*fixed);
  SCOPED_TRACE("chaos seed " + std::to_string(seed) + " (AQ_CHAOS_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937_64 rng(seed);
  auto between = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1)); };

  int kills = 0;
  int earlyKills = 0;
  int starts = 0;
  while (static_cast<int>(posted_.size()) < kMessages || kills < kMinKills) {
    ASSERT_LT(starts, 200) << "the bridge keeps stopping";
    setFakeOutcome(rng);
    for (int i = between(1, 3); i > 0 && static_cast<int>(posted_.size()) < kMessages; --i) post(rng);
    BridgeProcess bridge(bridgeWords(), home_.sub("bridge-" + std::to_string(starts++)));
    // The first start runs its self-test undisturbed; later ones may die
    // while they start up as well as while they serve.
    const bool early = starts > 1 && between(0, 4) == 0;
    if (!early && !bridge.waitForStatus("started", seconds(60))) {
      if (bridge.ended() && reconcile(bridge)) continue;
      FAIL() << "no start\nstderr: " << bridge.err() << "\nstdout: " << bridge.out();
    }
    for (int i = between(0, 3); i > 0 && static_cast<int>(posted_.size()) < kMessages; --i) {
      post(rng);
      std::this_thread::sleep_for(milliseconds(between(0, 300)));
    }
    watch(milliseconds(early ? between(0, 900) : between(0, 2600)));
    if (bridge.ended()) {
      if (!reconcile(bridge)) return;
    } else {
      bridge.killHard();
      ++kills;
      earlyKills += early ? 1 : 0;
    }
    checkCursor(("after start " + std::to_string(starts)).c_str());
  }

  // Left running until every message is settled.
  const auto deadline = SteadyClock::now() + seconds(120);
  bool settled = false;
  while (!settled && SteadyClock::now() < deadline) {
    BridgeProcess bridge(bridgeWords(), home_.sub("bridge-" + std::to_string(starts++)));
    // Started in full before it is judged, so that the interrupt below
    // finds it listening.
    (void)bridge.waitForStatus("started", seconds(60));
    while (!(settled = allSettled()) && !bridge.ended() && SteadyClock::now() < deadline) watch(milliseconds(200));
    if (settled) {
      auto end = bridge.interrupt();
      ASSERT_TRUE(end.has_value()) << "no orderly end after an interrupt";
      EXPECT_TRUE(end->success()) << "exit " << end->code << " signal " << end->signal << "\n" << bridge.err();
    } else if (bridge.ended()) {
      if (!reconcile(bridge)) return;
    } else {
      bridge.killHard();
    }
  }
  checkCursor("at the end");
  ASSERT_TRUE(settled) << "messages still unsettled after 120 s";

  // Every message: settled by a receipt, in a batch of one conversation
  // whose receipts carry the batch's last event.
  learnEventIds();
  const std::map<std::string, json::Value> ledger = receipts();
  std::map<int64_t, std::vector<const Posted*>> batches;  // by the receipts' event id
  std::map<std::string, std::string> outcomeOf;
  int withoutOwnReceipt = 0;
  for (const Posted& p : posted_) {
    const Posted* by = settledBy(p, ledger);
    ASSERT_NE(by, nullptr) << p.id;
    const json::Value& r = ledger.at(by->id);
    EXPECT_EQ(str(r, "message_id"), by->id);
    const std::string outcome = str(r, "outcome");
    EXPECT_TRUE(outcome == "replied" || outcome == "skipped") << p.id << " " << outcome;
    outcomeOf[p.id] = outcome;
    batches[num(r, "event_id")].push_back(&p);
    withoutOwnReceipt += by != &p ? 1 : 0;
    EXPECT_EQ(by, &p) << p.id << " has no receipt of its own";
  }
  std::map<std::string, std::vector<std::string>> batchOf;  // first message -> members in event order
  for (auto& [eventId, members] : batches) {
    std::sort(members.begin(), members.end(), [](const Posted* a, const Posted* b) { return a->eventId < b->eventId; });
    EXPECT_EQ(members.back()->eventId, eventId) << "receipts of a batch carry its last event";
    for (const Posted* m : members) {
      EXPECT_EQ(m->conversation, members.front()->conversation) << "a batch spans conversations";
      EXPECT_EQ(outcomeOf[m->id], outcomeOf[members.front()->id]) << "one batch, two outcomes";
      batchOf[members.front()->id].push_back(m->id);
    }
  }

  // Every reply of the agent answers the first message of a replied batch,
  // and each such batch has exactly one.
  std::map<std::string, std::vector<json::Value>> repliesTo;
  for (const std::string& conv : {direct_, team_}) {
    const json::Value messages = svc_.messages(conv);
    for (const json::Value& m : messages.items()) {
      if (str(m, "sender_id") != agent_) continue;
      repliesTo[str(m, "reply_to")].push_back(m);
    }
  }
  // The service's own count per client message id: a post repeated after a
  // kill (with the same id) stores nothing new, a second id would.
  int repeatedPosts = 0;
  for (const Posted& p : posted_) {
    int64_t stored = 0;
    for (const char* prefix : {"codex-reply:", "quota-notice:"}) {
      const testing::LocalService::ClientMessageCount n = svc_.clientMessageCount(prefix + p.id);
      stored += n.messages;
      repeatedPosts += n.posts > 1 ? 1 : 0;
    }
    const bool answers = batchOf.count(p.id) > 0 && outcomeOf[p.id] == "replied";
    EXPECT_EQ(stored, answers ? 1 : 0) << "replies stored for " << p.id;
  }
  const std::set<std::string_view> quotaNotices = {bridges::kQuotaTokenNotice, bridges::kQuotaCostNotice,
                                                   bridges::kQuotaUnpricedNotice};
  std::map<std::string, std::string> kindOf;  // first message -> reply, notice, interruption or silence
  for (const auto& [first, members] : batchOf) {
    auto it = repliesTo.find(first);
    if (outcomeOf[first] == "skipped") {
      EXPECT_EQ(it, repliesTo.end()) << "a silent batch was answered: " << first;
      kindOf[first] = "silence";
      continue;
    }
    ASSERT_NE(it, repliesTo.end()) << "replied batch without a reply: " << first;
    ASSERT_EQ(it->second.size(), 1u) << "two replies to " << first;
    const json::Value& reply = it->second.front();
    const json::Value* body = reply.find("body");
    const std::string text = body && body->isObject() ? str(*body, "text") : (body ? body->asString() : "");
    const bool notice = quotaNotices.count(text) > 0;
    EXPECT_EQ(str(reply, "client_message_id"), (notice ? "quota-notice:" : "codex-reply:") + first);
    if (notice) kindOf[first] = "budget notice";
    else if (text == bridges::kInterruptedNotice) kindOf[first] = "interruption notice";
    else if (text == "fake reply to " + first) kindOf[first] = "reply";
    else ADD_FAILURE() << "unexpected reply to " << first << ": " << text;
  }
  for (const auto& [replyTo, replies] : repliesTo) {
    EXPECT_EQ(batchOf.count(replyTo), 1u) << "a reply to a message that opened no batch: " << replyTo;
  }

  // Codex ran at most once per message, and every run was one whole batch.
  std::map<std::string, int> runsOf;
  std::map<std::string, const RunMessages*> runOfBatch;
  const std::vector<RunMessages> runs = businessRuns();
  for (const RunMessages& run : runs) {
    ASSERT_FALSE(run.empty());
    for (const std::string& id : run) ++runsOf[id];
    auto batch = batchOf.find(run.front());
    ASSERT_NE(batch, batchOf.end()) << "a run for a batch that was never settled: " << run.front();
    EXPECT_EQ(batch->second, run) << "the run named other messages than the settled batch";
    runOfBatch[run.front()] = &run;
  }
  for (const auto& [id, n] : runsOf) EXPECT_EQ(n, 1) << "Codex ran " << n << " times for " << id;
  std::map<std::string, int> tally;
  for (const auto& [first, kind] : kindOf) {
    ++tally[kind];
    const bool ran = runOfBatch.count(first) > 0;
    if (kind == "reply" || kind == "silence") {
      EXPECT_TRUE(ran) << kind << " without a run: " << first;
    }
    if (kind == "budget notice") {
      EXPECT_FALSE(ran) << "a budget notice after a run: " << first;
    }
  }
  tally["posts repeated after a kill"] = repeatedPosts;

  std::cout << "chaos seed " << seed << ": " << kMessages << " messages in " << batchOf.size() << " batches, "
            << kills << " kills (" << earlyKills << " during start-up), " << starts << " starts, "
            << reconciliations_ << " operator reconciliations, " << runs.size() << " Codex runs, "
            << withoutOwnReceipt << " settled by an earlier receipt of their batch";
  for (const auto& [kind, n] : tally) std::cout << ", " << kind << " " << n;
  std::cout << std::endl;
}

}  // namespace
}  // namespace aq
