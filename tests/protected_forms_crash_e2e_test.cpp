// Protected operations that go through the owner's credential form, driven by
// a separate process that is SIGKILLed again and again: right after each new
// journal state, inside the adapter call, and at random, while the service
// now and then applies a request and loses its answer. The owner approves and
// fills every form in, keeping the credential for some operations and not for
// others. After the restarts every operation is final, ran at most once under
// the one claim that said execute, is reported exactly once when it was
// attempted, and its journal agrees with the service; an unsaved credential
// that a restart lost asks for the credential again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "client/credentials/protected_engine.h"
#include "client/credentials/website_login.h"
#include "client/platform/files.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using namespace aq::credentials;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;
using Clock = std::chrono::steady_clock;

// Every password the owner types starts so; a grep for it finds any leak.
constexpr const char* kPasswordMark = "forms-crash-pw-";

struct FormOp {
  protectedInvocation in;
  bool save = false;     // the owner's choice on the form
  std::string username;  // what the owner types: "u<n>"
};

FormOp formOp(const std::string& action, int n, bool save) {
  FormOp op;
  op.in.id = aq::testing::hexID(n);
  op.in.task_id = aq::testing::hexID(7000 + n);
  op.in.thread_id = "thread-forms";
  op.in.runtime_id = "runtime-forms";
  op.in.action = action;
  if (action == "mail.search") {
    op.in.query.Subject = "op" + std::to_string(n);
    op.in.query.Since = "2024-12-01";
    op.in.query.Before = "2025-02-01";
    op.in.query.Limit = 10;
  }
  op.save = save;
  op.username = "u" + std::to_string(n);
  return op;
}

// Where a journal stands: its state, its flags and whether it holds the key.
std::string signature(const json::Value& j) {
  if (!j.isObject()) return "none";
  std::string s = str(j, "state");
  for (const char* flag : {"credential_attempted", "credential_validated", "credential_reported", "saved",
                           "execution_attempted", "execution_reported"}) {
    if (const json::Value* f = j.find(flag); f && f->asBool()) s += std::string("+") + flag;
  }
  if (j.find("private_key")) s += "+key";
  return s;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

class FormsCrash {
 public:
  FormsCrash(ProtectedHostOptions options, std::vector<FormOp> ops)
      : service_(AQ_LOCAL_SERVICE), host(service_.url, service_.invite, std::move(options)), ops(std::move(ops)) {
    runsLog = files_.sub("runs.log");
    opsFile = opsFileOf(this->ops);
    for (const FormOp& op : this->ops) byForm_[formID(op.in.id)] = &op;
    // The states saved just before the envelope's and the execution's claims
    // last one request each; slow answers to those two give the observer
    // time to see them on a busy machine too.
    host.delay("POST", "/v1/credential-inputs/{id}/claim", 40);
    host.delay("POST", "/v1/authorization-executions/claim", 40);
    owner_ = std::thread([this] { playOwner(); });
  }
  ~FormsCrash() { stopOwner(); }

  std::string opsFileOf(const std::vector<FormOp>& list) {
    std::vector<protectedInvocation> invocations;
    for (const FormOp& op : list) invocations.push_back(op.in);
    const std::string file = files_.sub("ops-" + std::to_string(++files_made_) + ".json");
    aq::testing::writeFileOrDie(file, json::encode(invocations));
    return file;
  }

  std::string password(const FormOp& op) const { return kPasswordMark + op.username + "-secret"; }

  aq::testing::RunningProgram startDriver(const std::string& file) {
    aq::testing::ProgramOptions po;
    po.env["http_proxy"] = std::nullopt;
    po.timeout = 90s;
    return aq::testing::startProgram(AQ_PROTECTED_DRIVER, {host.dir, file, runsLog}, po);
  }

  // Ends a driver with SIGKILL; true when the kill (not its own exit) ended it.
  bool kill(aq::testing::RunningProgram& driver) {
    ::kill(driver.pid(), SIGKILL);
    auto r = driver.wait();
    outputs += r.out + r.err;
    if (r.signal != SIGKILL) return false;
    ++kills;
    return true;
  }

  // Where each journal stands; only journals whose file changed are read again.
  std::map<std::string, std::string> signatures() {
    std::map<std::string, std::string> out;
    for (const FormOp& op : ops) {
      struct stat st {};
      const std::string file = host.dir + "/authorization-" + op.in.id + ".json";
      std::string stamp = "absent";
      if (::stat(file.c_str(), &st) == 0) {
        stamp = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_size);
      }
      auto& known = seen_[op.in.id];
      if (known.first != stamp || known.second.empty()) known = {stamp, signature(host.journal(op.in.id))};
      out[op.in.id] = known.second;
    }
    return out;
  }

  std::string runs() const {
    auto text = platform::readFile(runsLog);
    return text.ok() ? *text : std::string();
  }

  // Now and then the service carries a request out and its answer is lost.
  void dropAnAnswer(std::mt19937& rng) {
    const FormOp& op = ops[rng() % ops.size()];
    const std::string form = formID(op.in.id);
    const std::string paths[] = {
        "/v1/authorization-executions/" + op.in.id + "/complete",
        "/v1/authorization-executions/claim",
        "/v1/credential-inputs/" + form + "/claim",
        "/v1/credential-inputs/" + form + "/complete",
        "/v1/credential-connections/" + host.config.connection_id + "/report",
        "/v1/authorization-requests",
    };
    host.fail("POST", paths[rng() % std::size(paths)], 502, 1, true);
  }

  // Kills drivers until `want` kills have landed or the operations are all
  // done: first each at the first journal state that no kill has followed
  // yet, for as long as new states turn up, then alternately inside an
  // adapter call and after a random while.
  void killRounds(int want, std::mt19937& rng) {
    int stale = 0;
    for (int round = 0; round < 4 * want && (kills < want || stale < 2 || killedBy["adapter"] < 3); ++round) {
      if (rng() % 2 == 0) dropAnAnswer(rng);
      // The early states pass quickly, so the adapter's turns come only
      // once they have had theirs.
      const int mode = round >= 6 && round % 3 == 2 ? 2 : stale < 2 ? 1 : 3;
      const auto before = signatures();
      const std::size_t runsBefore = runs().size();
      auto driver = startDriver(opsFile);
      // A state may take a while to come on a busy machine (the owner's
      // approval, a form filled in); a round ends as soon as one does.
      const auto deadline = Clock::now() + std::chrono::milliseconds(mode == 3 ? 5 + rng() % 60 : 3000);
      std::string at = mode == 1 ? "no new state" : "random";
      for (bool hit = false; !hit && Clock::now() < deadline;) {
        if (mode == 1) {
          for (const auto& [id, sig] : signatures()) {
            if (sig != before.at(id) && killedAt.insert(sig).second) {
              at = sig;
              hit = true;
              break;
            }
          }
        } else if (mode == 2 && runs().size() > runsBefore) {
          at = "adapter";
          hit = true;
        }
        if (!hit) std::this_thread::sleep_for(200us);
      }
      if (mode == 1) stale = at == "no new state" ? stale + 1 : 0;
      if (kill(driver)) ++killedBy[at];
    }
  }

  // Whether a kill followed a journal state that begins with `state` and
  // holds every flag given ("-flag": does not hold it).
  bool killedAfter(const std::string& state, std::initializer_list<std::string> flags = {}) const {
    for (const std::string& sig : killedAt) {
      if (sig.rfind(state, 0) != 0) continue;
      bool fits = true;
      for (const std::string& f : flags) {
        const bool without = f[0] == '-';
        const bool has = sig.find("+" + (without ? f.substr(1) : f)) != std::string::npos;
        if (has == without) fits = false;
      }
      if (fits) return true;
    }
    return false;
  }

  // The kill rounds and the last driver; the kills must have landed at the
  // points both paths share.
  void killAndFinish(int want, uint32_t seed, const char* what) {
    std::mt19937 rng(seed);
    killRounds(want, rng);
    finish();
    report(what);
    EXPECT_GE(kills, 20);
    EXPECT_TRUE(killedAfter("initializing"));
    EXPECT_TRUE(killedAfter("awaiting_authorization"));
    EXPECT_TRUE(killedAfter("unknown+credential_attempted", {"key"})) << "before the envelope's claim";
    EXPECT_TRUE(killedAfter("unknown", {"execution_attempted", "-execution_reported"})) << "before the claim";
    EXPECT_GE(killedBy["adapter"], 3);
  }

  // The last driver, left to finish.
  void finish() {
    auto driver = startDriver(opsFile);
    auto r = driver.wait();
    outputs += r.out + r.err;
    stopOwner();
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  // Checks every operation against the service; the number that executed.
  int expectEachRanAtMostOnceAndWasReportedOnce(bool web) {
    const json::Value st = host.state();
    const std::string log = runs();
    int executed = 0;
    std::size_t totalExecutes = 0;
    for (const FormOp& op : ops) {
      const std::string& id = op.in.id;
      const json::Value j = host.journal(id);
      EXPECT_TRUE(j.isObject()) << id;
      if (!j.isObject()) continue;
      const std::string state = str(j, "state");
      const std::string code = str(j, "result_code");
      EXPECT_TRUE(state == "succeeded" || state == "failed" || state == "unknown" || state == "cancelled")
          << id << " " << state;
      const bool attempted = j.find("execution_attempted")->asBool();
      const json::Value* exec = st.find("executions")->find(id);
      const int64_t executes = exec ? exec->find("executes")->asInt64().value_or(0) : 0;
      const json::Value* done = st.find("completions")->find(id);
      EXPECT_LE(executes, 1) << id;
      totalExecutes += static_cast<std::size_t>(executes);
      executed += static_cast<int>(executes);
      if (attempted) {
        EXPECT_TRUE(j.find("execution_reported")->asBool()) << id;
        EXPECT_NE(done, nullptr) << id;
        if (done) {
          EXPECT_EQ(done->find("accepted")->asInt64(), 1) << id;
          EXPECT_EQ(str(*done, "state"), state) << id;
          EXPECT_EQ(str(*done, "result_code"), code) << id;
        }
      } else {
        EXPECT_EQ(exec, nullptr) << id << ": a claim without an attempt in the journal";
        EXPECT_EQ(done, nullptr) << id << ": a report without an attempt in the journal";
      }
      if (state == "succeeded") {
        EXPECT_EQ(executes, 1) << id << ": it ran without the claim that said execute";
      }

      // The owner's envelope is handed out once at most.
      if (const json::Value* input = st.find("inputs")->find(formID(id))) {
        EXPECT_LE(input->find("claims")->asInt64().value_or(0), 1) << id;
        if (j.find("credential_reported")->asBool()) {
          EXPECT_EQ(str(*input, "state"), "completed") << id;
        }
      }
      // A credential the owner did not keep dies with the process that held
      // it; afterwards the owner is asked again.
      if (j.find("credential_validated")->asBool() && !j.find("saved")->asBool() && !attempted && !web) {
        EXPECT_EQ(state, "failed") << id;
        EXPECT_EQ(code, "reauth_required") << id;
      }

      // Adapter runs: the mail log names each operation; a website login
      // names the user, which only an unsaved credential ties to one operation.
      if (!web) {
        const std::size_t runsOf = occurrences(log, "run " + op.in.query.Subject + "\n");
        EXPECT_LE(static_cast<int64_t>(runsOf), executes) << id << ": the adapter ran without a claim or twice";
        if (state == "succeeded") {
          EXPECT_EQ(runsOf, 1u) << id;
        }
        // An unsaved credential is used by its own operation only, never
        // replaced by whatever another operation kept in the vault.
        if (!op.save && j.find("form")) {
          EXPECT_EQ(occurrences(log, "as " + op.in.query.Subject + " "), occurrences(log, "as " + op.in.query.Subject + " " + op.username + "\n"))
              << id << ": ran with another operation's credential";
        }
      } else if (!op.save) {
        const std::size_t runsOf = occurrences(log, "login " + op.username + "\n");
        EXPECT_LE(static_cast<int64_t>(runsOf), executes) << id;
      }
    }
    EXPECT_LE(occurrences(log, web ? "login " : "run "), totalExecutes) << "more adapter runs than executions";
    return executed;
  }

  void expectNoPassword() const {
    EXPECT_EQ(host.everything().find(kPasswordMark), std::string::npos) << "a file under the home holds a password";
    EXPECT_EQ(outputs.find(kPasswordMark), std::string::npos) << "the driver printed a password";
    EXPECT_EQ(runs().find(kPasswordMark), std::string::npos);
    EXPECT_EQ(json::encode(host.state()).find(kPasswordMark), std::string::npos) << "the service saw a password";
  }

  void report(const char* what) const {
    std::cout << what << ": kills " << kills << ", kill points:";
    for (const auto& [at, n] : killedBy) std::cout << " [" << at << "]x" << n;
    std::cout << "\n";
  }

 private:
  // The owner approves every request and fills every form in.
  void playOwner() {
    while (!stop_) {
      const json::Value st = host.state();
      if (const json::Value* requests = st.find("requests")) {
        for (const auto& m : requests->members()) {
          if (str(m.value, "state") == "pending") host.decide(m.key);
        }
      }
      // A form is filled in a while after its request was approved, as a
      // person would, so that the host also finds it still waiting.
      if (const json::Value* inputs = st.find("inputs")) {
        for (const auto& m : inputs->members()) {
          auto op = byForm_.find(m.key);
          if (str(m.value, "state") != "pending" || op == byForm_.end()) continue;
          const json::Value* request = st.find("requests")->find(op->second->in.id);
          if (!request || str(*request, "state") != "approved") continue;
          if (++waited_[m.key] < 8) continue;
          host.submit(m.key, op->second->username, password(*op->second), op->second->save);
        }
      }
      std::this_thread::sleep_for(3ms);
    }
  }
  void stopOwner() {
    stop_ = true;
    if (owner_.joinable()) owner_.join();
  }

  aq::testing::LocalServiceProcess service_;
  aq::testing::TempDir files_;
  int files_made_ = 0;
  std::map<std::string, const FormOp*> byForm_;
  std::map<std::string, std::pair<std::string, std::string>> seen_;  // id -> file stamp, signature
  std::map<std::string, int> waited_;  // form id -> owner's rounds since its approval
  std::atomic<bool> stop_{false};
  std::thread owner_;

 public:
  ProtectedHost host;
  std::vector<FormOp> ops;
  std::string opsFile;
  std::string runsLog;
  std::string outputs;  // everything the drivers printed
  int kills = 0;
  std::set<std::string> killedAt;           // journal states a kill followed
  std::map<std::string, int> killedBy;  // where the kills landed
};

TEST(ProtectedFormsCrashE2E, MailOperationsThroughTheFormRunAtMostOnceAcrossKills) {
  std::vector<FormOp> ops;
  // The first keeps its credential in memory only and loses it to a kill.
  ops.push_back(formOp("mail.search", 1, false));
  for (int n = 2; n <= 20; ++n) ops.push_back(formOp("mail.search", n, n % 3 != 0));
  ProtectedHostOptions o;
  FormsCrash run(o, ops);
  const FormOp& unsaved = run.ops[0];

  // Held "ready" by completions that fail three times, the unsaved
  // credential is in memory only when the kill comes.
  const std::string form = formID(unsaved.in.id);
  run.host.fail("POST", "/v1/credential-inputs/" + form + "/complete", 500, 3);
  {
    auto driver = run.startDriver(run.opsFileOf({unsaved}));
    bool ready = false;
    for (auto deadline = Clock::now() + 20s; !ready && Clock::now() < deadline;) {
      ready = str(run.host.journal(unsaved.in.id), "state") == "ready";
      if (!ready) std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(ready) << "the unsaved operation never became ready";
    EXPECT_TRUE(run.kill(driver));
    ++run.killedBy["ready, unsaved"];
  }

  run.killAndFinish(26, 20261229, "mail");
  EXPECT_TRUE(run.killedAfter("ready", {"saved"}));

  const int executed = run.expectEachRanAtMostOnceAndWasReportedOnce(false);
  EXPECT_GT(executed, 0);

  const json::Value lost = run.host.journal(unsaved.in.id);
  EXPECT_EQ(str(lost, "state"), "failed");
  EXPECT_EQ(str(lost, "result_code"), "reauth_required");
  EXPECT_FALSE(lost.find("execution_attempted")->asBool());
  EXPECT_EQ(run.runs().find("run op1\n"), std::string::npos);
  const json::Value st = run.host.state();
  bool reportedReauth = false;
  for (const auto& r : st.find("connection_reports")->items()) {
    if (str(*r.find("body"), "state") == "reauth_required") reportedReauth = true;
  }
  EXPECT_TRUE(reportedReauth) << "the connection was not reported reauth_required";

  // The operations really went through the form, saved and unsaved.
  int viaForm = 0, savedRuns = 0, unsavedRuns = 0;
  for (const FormOp& op : run.ops) {
    const json::Value j = run.host.journal(op.in.id);
    if (j.find("form")) ++viaForm;
    if (str(j, "state") == "succeeded" && j.find("form")) ++(op.save ? savedRuns : unsavedRuns);
  }
  EXPECT_GE(viaForm, 10);
  EXPECT_GT(savedRuns + unsavedRuns, 0);
  std::cout << "through the form " << viaForm << ", succeeded saved " << savedRuns << ", unsaved " << unsavedRuns
            << ", executed " << executed << " of " << run.ops.size() << "\n";
  run.expectNoPassword();
}

TEST(ProtectedFormsCrashE2E, WebsiteLoginsThroughTheFormRunAtMostOnceAcrossKills) {
  std::vector<FormOp> ops;
  for (int n = 40; n < 56; ++n) ops.push_back(formOp("web.login", n, n % 2 == 0));
  ProtectedHostOptions o;
  o.website = std::string(websiteBaseURL());
  FormsCrash run(o, ops);

  run.killAndFinish(22, 20261230, "web");

  const int executed = run.expectEachRanAtMostOnceAndWasReportedOnce(true);
  EXPECT_GT(executed, 0);
  for (const FormOp& op : run.ops) {
    const json::Value j = run.host.journal(op.in.id);
    // A website credential is kept only after its login succeeded, and never
    // "ready" in between.
    if (j.find("saved")->asBool()) {
      EXPECT_EQ(str(j, "state"), "succeeded") << op.in.id;
    }
    if (const json::Value* result = j.find("web_result")) {
      EXPECT_TRUE(result->find("authenticated")->asBool()) << op.in.id;
    }
  }
  run.expectNoPassword();
}

}  // namespace
}  // namespace aq
