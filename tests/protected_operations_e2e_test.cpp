// Protected operations end to end: the engine against the local service
// running as a process of its own and against real peers (Dovecot for mail,
// a local HTTPS site for the website login, a real protected file), and a
// driver process killed at random points that must still execute each
// operation at most once and report it exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "client/base/http.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/imap_mail.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/website_login.h"
#include "client/platform/files.h"
#include "testing/support/dovecot_server.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using namespace aq::credentials;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "dovecot-pw-e2e-4417";

// Each fixture holds one of these as a plain member, and gtest builds a new fixture for each test,
// so state in the service never carries over from one test to the next.
struct ServiceProcess : aq::testing::LocalServiceProcess {
  ServiceProcess() : LocalServiceProcess(AQ_LOCAL_SERVICE) {}
};

using aq::testing::hexID;

// n must be unique within a test, because the service's state and the journals are looked up by
// the id made from it. Task ids come from 5000 + n, so n = 100 gives hexID(100) and hexID(5100);
// keep n below 5000 and the two ranges stay apart.
protectedInvocation invocation(const std::string& action, int n) {
  protectedInvocation in;
  in.id = hexID(n);
  in.task_id = hexID(5000 + n);
  in.thread_id = "thread-e2e";
  in.runtime_id = "runtime-e2e";
  in.action = action;
  return in;
}

// The window has to enclose the one message in the mailbox, dated 6 January 2025 with the subject
// "Quarterly report". Tests expect exactly one item from this query.
mailQuery searchQuery() {
  mailQuery q;
  q.Subject = "Quarterly";
  q.Since = "2024-12-01";
  q.Before = "2025-02-01";
  q.Limit = 10;
  return q;
}

// Every text the run could have leaked the password into.
void expectNoPassword(const ProtectedHost& host, const std::string& seen, const std::string& password) {
  // The search is for exact bytes, so callers pass the very password they submitted and join every
  // result they got into seen.
  EXPECT_EQ(host.everything().find(password), std::string::npos) << "a file holds the password";
  EXPECT_EQ(seen.find(password), std::string::npos) << "an answer holds the password";
}

// The mail server is started once for the suite, while the service, host and adapter are new for
// each test. Tests may therefore rely on the mailbox content but not on a connection left behind
// by another test.
class MailOperationsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    aq::testing::DovecotServer::Options o;
    o.user = kUser;
    o.password = kPassword;
    // 1736154000 is the Date header's instant in Unix seconds, 6 January 2025 09:00 UTC. If one
    // changes, change the other and the window in searchQuery too.
    o.messages = {{"From: Boss <boss@example.test>\r\nTo: alice@example.test\r\nSubject: Quarterly report\r\n"
                   "Date: Mon, 6 Jan 2025 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain\r\n\r\nsecret body\r\n",
                   1736154000, ""}};
    dovecot_ = new aq::testing::DovecotServer(std::move(o));
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so host stays null; gtest then leaves the test body out and
    // nothing dereferences it.
    if (!dovecot_->unavailable().empty()) GTEST_SKIP() << dovecot_->unavailable();
    ProtectedHostOptions o;
    o.mailAddress = dovecot_->address();
    o.mailServerName = "localhost";
    host = std::make_unique<ProtectedHost>(svc.url, svc.invite, o);
    imap->tlsConfig = TlsBaseConfig{false, aq::testing::TestCa::shared().caPem(), 0};
  }
  // Each call builds another engine over the same host and the same mail adapter. What a second
  // engine knows about earlier operations has to come from the host or the service, which is how
  // tests stand in for a restart.
  std::unique_ptr<credentialService> engine() const { return host->service(imap); }
  std::string seenOf(const protectedStep& s) { return json::encode(s.result); }

  static aq::testing::DovecotServer* dovecot_;
  // Declared before host because host is built from its url and invite; members are destroyed in
  // reverse, so the host goes while the service is still up.
  ServiceProcess svc;
  std::unique_ptr<ProtectedHost> host;
  std::shared_ptr<imapMail> imap = std::make_shared<imapMail>();
};
aq::testing::DovecotServer* MailOperationsE2E::dovecot_ = nullptr;

TEST_F(MailOperationsE2E, ASearchWithASavedCredentialAndASecondSearchThatNeedsNoForm) {
  // This local hides the fixture's member of the same name: from here on svc is the engine, not
  // the service process.
  auto svc = engine();
  protectedInvocation in = invocation("mail.search", 1);
  in.query = searchQuery();
  // begin opens the operation without running it. A non-empty credential_request_id says that a
  // form has to be filled in, and the operation still needs the owner's decision, so both decide
  // and submit come before advanceLive.
  auto begun = svc->begin(in);
  ASSERT_TRUE(begun.status.ok());
  ASSERT_FALSE(begun.result.credential_request_id.empty());
  host->decide(in.id);
  // The final true asks for the credential to be saved; the unsaved case in the next test passes
  // false.
  host->submit(begun.result.credential_request_id, kUser, kPassword, true);
  auto done = svc->advanceLive(nullptr, in.id, true);
  ASSERT_TRUE(done.status.ok());
  EXPECT_EQ(done.result.state, "succeeded");
  EXPECT_EQ(done.result.result_code, "ok");
  ASSERT_TRUE(done.result.mail_result);
  ASSERT_EQ(done.result.mail_result->Items.size(), 1u);
  std::string seen = seenOf(done);
  // The item was matched by its subject, yet the encoded answer must not contain that subject.
  EXPECT_EQ(seen.find("Quarterly"), std::string::npos) << "metadata only";

  // The second operation finds the connection active and saved: no form.
  auto restarted = engine();
  protectedInvocation second = invocation("mail.search", 2);
  second.query = searchQuery();
  auto again = restarted->begin(second);
  ASSERT_TRUE(again.status.ok());
  EXPECT_TRUE(again.result.credential_request_id.empty());
  host->decide(second.id);
  auto twice = restarted->advanceLive(nullptr, second.id, true);
  EXPECT_EQ(twice.result.state, "succeeded");
  seen += seenOf(twice);

  const json::Value st = host->state();
  // Two operations but a single credential input: the second one never opened a form.
  EXPECT_EQ(st.find("inputs")->size(), 1u);
  for (const auto& id : {in.id, second.id}) {
    // The count is kept by the service for each operation id, so a second execution of the same
    // operation would show here as 2.
    EXPECT_EQ(st.find("executions")->find(id)->find("executes")->asInt64(), 1) << id;
    EXPECT_EQ(str(*st.find("completions")->find(id), "state"), "succeeded") << id;
  }
  expectNoPassword(*host, seen, kPassword);
}

TEST_F(MailOperationsE2E, AnUnsavedCredentialServesOneReadAndDiesWithTheProcess) {
  // The message's identity, as the search shows it.
  auto probe = imap->Read({}, {dovecot_->address(), "localhost", "INBOX"},
                          R"({"username":"alice@example.test","password":"dovecot-pw-e2e-4417"})", "mail.search",
                          searchQuery());
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->Items.size(), 1u);
  mailQuery read = searchQuery();
  // An IMAP UID names a message only together with the mailbox's UIDVALIDITY, so the read carries
  // both.
  read.UID = probe->Items[0].UID;
  read.UIDValidity = probe->Items[0].UIDValidity;
  read.Limit = 1;

  auto svc = engine();
  protectedInvocation in = invocation("mail.read", 3);
  in.query = read;
  auto begun = svc->begin(in);
  ASSERT_TRUE(begun.status.ok());
  host->decide(in.id);
  host->submit(begun.result.credential_request_id, kUser, kPassword, false);
  auto done = svc->advanceLive(nullptr, in.id, true);
  EXPECT_EQ(done.result.state, "succeeded");
  {
    // ephemeral is read under the engine's mutex, and the inner block releases it before the
    // engine is called again.
    MutexLock lock(svc->mu);
    EXPECT_TRUE(svc->ephemeral.empty()) << "wiped after its one execution";
  }
  // With nothing saved, the connection drops back after its one use, which is why the next read is
  // given a form again.
  EXPECT_EQ(str(*host->state().find("connections")->find(host->config.connection_id), "state"), "disconnected");

  // Held only in memory when the process goes: the next process cannot use it.
  protectedInvocation next = invocation("mail.read", 4);
  next.query = read;
  auto b2 = svc->begin(next);
  ASSERT_FALSE(b2.result.credential_request_id.empty());
  host->decide(next.id);
  host->submit(b2.result.credential_request_id, kUser, kPassword, false);
  // Failing this one call stops the engine at a chosen point: it has received the password, but
  // the operation gets no further than "ready".
  host->fail("POST", "/v1/credential-inputs/" + b2.result.credential_request_id + "/complete");
  auto ready = svc->advanceLive(nullptr, next.id, true);
  EXPECT_FALSE(ready.status.ok());
  EXPECT_EQ(ready.result.state, "ready");
  // Destroying the engine takes the unsaved password with it, as the end of the process would. It
  // has to happen before the next engine is built.
  svc.reset();
  auto restarted = engine();
  auto lost = restarted->advanceLive(nullptr, next.id, true);
  EXPECT_FALSE(lost.status.ok());
  EXPECT_EQ(lost.result.state, "failed");
  EXPECT_EQ(lost.result.result_code, "reauth_required");
  EXPECT_EQ(str(*host->state().find("connections")->find(host->config.connection_id), "state"), "reauth_required");
  // A missing entry, not a count of zero: the operation failed before it asked the service for
  // permission to execute.
  EXPECT_EQ(host->state().find("executions")->find(next.id), nullptr) << "nothing was claimed";
  expectNoPassword(*host, seenOf(done) + seenOf(lost), kPassword);
}

// The build's website, served over HTTPS with the test CA by a local site.
class WebsiteLoginE2E : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the service process and the site come up before
  // trust changes SSL_CERT_FILE. The variable is set before any login goes out over HTTPS to the
  // site.
  WebsiteLoginE2E()
      : site(aq::testing::TestServer::Tls::Trusted),
        trust("SSL_CERT_FILE", aq::testing::TestCa::shared().caPemPath()) {
    // The login code goes on using the real base URL, and only the connection is redirected: the
    // base followed by /api/user/login becomes site.url() followed by /api/user/login. rfind(base,
    // 0) == 0 is a prefix test; a URL with another start passes through unchanged. The lambda
    // captures this, so web must not be used after the fixture is gone.
    web->transport = [this](const http::Request& req) {
      http::Request local = req;
      const std::string base(websiteBaseURL());
      if (local.url.rfind(base, 0) == 0) local.url = site.url() + local.url.substr(base.size());
      return http::perform(local);
    };
    site.on("POST", "/api/user/login", [this](const aq::testing::ReceivedRequest& r) {
      // Counted before the password is checked, so refused logins count as well. Only the password
      // decides the reply; the username is not looked at.
      ++logins;
      if (r.body.find("site-pw-e2e-9931") == std::string::npos) {
        return aq::testing::Reply::json(401, R"({"status":"error"})");
      }
      return aq::testing::Reply::json(200, R"({"status":"ok","data":{"access_token":"tok-e2e","user_id":42}})");
    });
    // Both replies name user_id 42, so the login and the profile agree on the account.
    site.on("GET", "/api/user/profile", [](const aq::testing::ReceivedRequest&) {
      return aq::testing::Reply::json(200, R"({"status":"ok","data":{"user_id":42}})");
    });
    ProtectedHostOptions o;
    o.website = std::string(websiteBaseURL());
    host = std::make_unique<ProtectedHost>(svc.url, svc.invite, o);
  }

  ServiceProcess svc;
  aq::testing::TestServer site;
  aq::testing::ScopedEnv trust;
  std::shared_ptr<plumoraWeb> web = std::make_shared<plumoraWeb>();
  std::atomic<int> logins{0};
  std::unique_ptr<ProtectedHost> host;
};

TEST_F(WebsiteLoginE2E, ALoginIsProvenSavedAndTheSecondNeedsNoForm) {
  auto svc = host->service(nullptr, web);
  protectedInvocation in = invocation("web.login", 10);
  auto begun = svc->begin(in);
  ASSERT_TRUE(begun.status.ok());
  host->decide(in.id);
  host->submit(begun.result.credential_request_id, "alice", "site-pw-e2e-9931", true);
  auto done = svc->advanceLive(nullptr, in.id, true);
  ASSERT_TRUE(done.status.ok());
  EXPECT_EQ(done.result.state, "succeeded");
  ASSERT_TRUE(done.result.web_result);
  EXPECT_TRUE(done.result.web_result->Authenticated);
  EXPECT_TRUE(done.result.web_result->Saved);
  EXPECT_EQ(done.result.web_result->Origin, websiteBaseURL());
  std::string seen = json::encode(done.result);
  // The access token from the site's reply is as secret as the password and must not reach the
  // answer either.
  EXPECT_EQ(seen.find("tok-e2e"), std::string::npos);

  protectedInvocation second = invocation("web.login", 11);
  auto b2 = svc->begin(second);
  EXPECT_TRUE(b2.result.credential_request_id.empty());
  host->decide(second.id);
  auto twice = svc->advanceLive(nullptr, second.id, true);
  EXPECT_EQ(twice.result.state, "succeeded");
  EXPECT_TRUE(twice.result.web_result->Saved);
  // Two requests for two operations: the second signed in again with the saved credential instead
  // of reporting the first result once more.
  EXPECT_EQ(logins.load(), 2);
  seen += json::encode(twice.result);
  expectNoPassword(*host, seen, "site-pw-e2e-9931");
}

TEST_F(WebsiteLoginE2E, ARefusedLoginAsksForTheCredentialAgain) {
  auto svc = host->service(nullptr, web);
  protectedInvocation in = invocation("web.login", 12);
  auto begun = svc->begin(in);
  host->decide(in.id);
  host->submit(begun.result.credential_request_id, "alice", "wrong-password", true);
  auto done = svc->advanceLive(nullptr, in.id, true);
  // A refused login is an outcome, not a failure to advance: the status is ok, and the refusal
  // shows in state and result_code.
  EXPECT_TRUE(done.status.ok());
  EXPECT_EQ(done.result.state, "failed");
  EXPECT_EQ(done.result.result_code, "reauth_required");
  const json::Value st = host->state();
  EXPECT_EQ(str(*st.find("connections")->find(host->config.connection_id), "state"), "reauth_required");
  // The submitted input ends as failed too, so the wrong password is not left behind as a usable
  // one.
  EXPECT_EQ(str(*st.find("inputs")->find(begun.result.credential_request_id), "state"), "failed");
}

// The setup runs in the constructor, where gtest's ASSERT macros cannot be used because they
// return; hence EXPECT.
class FileDeleteE2E : public ::testing::Test {
 protected:
  FileDeleteE2E() {
    EXPECT_EQ(::mkdir(files.sub("protected").c_str(), 0700), 0);
    for (const auto& [id, path] : paths) {
      aq::testing::writeFileOrDie(path, "content of " + id);
      // The mode is set explicitly so that it does not depend on the umask of whoever runs the
      // test.
      EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    ProtectedHostOptions o;
    o.protectedFiles = paths;
    host = std::make_unique<ProtectedHost>(svc.url, svc.invite, o);
  }
  aq::testing::TempDir files;
  // The initializer calls files.sub, so files must stay declared above this member.
  std::map<std::string, std::string> paths{{"report", files.sub("protected/report.txt")},
                                           {"notes", files.sub("protected/notes.txt")}};
  ServiceProcess svc;
  std::unique_ptr<ProtectedHost> host;
};

TEST_F(FileDeleteE2E, AnApprovedFileIsDeletedOnceAndAChangedOneIsKept) {
  auto svc = host->service(nullptr);
  protectedInvocation in = invocation("file.delete", 20);
  in.file_id = "report";
  auto begun = svc->begin(in);
  ASSERT_TRUE(begun.status.ok());
  EXPECT_TRUE(begun.result.credential_request_id.empty());
  host->decide(in.id);
  auto done = svc->advanceLive(nullptr, in.id, true);
  EXPECT_EQ(done.result.state, "succeeded");
  EXPECT_FALSE(platform::isRegularFile(paths["report"]));
  // Advancing a finished operation again gives the same answer, though the file is already gone.
  EXPECT_EQ(svc->advanceLive(nullptr, in.id, true).result.state, "succeeded");

  protectedInvocation changed = invocation("file.delete", 21);
  changed.file_id = "notes";
  ASSERT_TRUE(svc->begin(changed).status.ok());
  // The rewrite must fall between begin and decide. Done before begin, the new content would be
  // what the owner is shown, and the delete would be approved for it.
  aq::testing::writeFileOrDie(paths["notes"], "changed after the owner saw it");
  host->decide(changed.id);
  auto kept = svc->advanceLive(nullptr, changed.id, true);
  EXPECT_EQ(kept.result.state, "failed");
  EXPECT_EQ(kept.result.result_code, "resource_changed");
  EXPECT_TRUE(platform::isRegularFile(paths["notes"]));
  EXPECT_EQ(str(*host->state().find("completions")->find(changed.id), "result_code"), "resource_changed");
}

// Kills a driver process at random points, again and again; after the
// restarts every operation is reported exactly once, ran at most once, and
// its journal agrees with the service.
TEST(ProtectedCrashE2E, KilledAtRandomPointsEachOperationRunsAtMostOnceAndIsReportedOnce) {
  aq::testing::TempDir files;
  ASSERT_EQ(::mkdir(files.sub("protected").c_str(), 0700), 0);
  std::map<std::string, std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const std::string p = files.sub("protected/f" + std::to_string(i));
    aq::testing::writeFileOrDie(p, "file " + std::to_string(i));
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    paths["f" + std::to_string(i)] = p;
  }
  ServiceProcess service;
  ProtectedHostOptions o;
  o.protectedFiles = paths;
  ProtectedHost host(service.url, service.invite, o);

  // A saved credential first, so that the operations below need no form.
  struct AnyMail final : protectedMail {
    // The stub accepts any credential and finds nothing, so this test needs no mail server. It
    // serves only the engine in this process; the driver is a separate program.
    Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view, std::string_view,
                            const mailQuery&) const override {
      return mailResult{};
    }
    Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
      return Status::success();
    }
  };
  {
    // The block destroys this engine before any driver process starts working in host.dir.
    auto svc = host.service(std::make_shared<AnyMail>());
    protectedInvocation first = invocation("mail.search", 99);
    first.query = searchQuery();
    auto b = svc->begin(first);
    host.decide(first.id);
    host.submit(b.result.credential_request_id, "alice", "crash-pw-5521", true);
    ASSERT_EQ(svc->advanceLive(nullptr, first.id, true).result.state, "succeeded");
  }

  std::vector<protectedInvocation> ops;
  for (int i = 0; i < 12; ++i) {
    protectedInvocation in = invocation("mail.search", 100 + i);
    in.query = searchQuery();
    // The subject doubles as the operation's name in the runs log, so it must differ for each
    // search.
    in.query.Subject = "op" + std::to_string(i);
    ops.push_back(in);
  }
  for (int i = 0; i < 4; ++i) {
    protectedInvocation in = invocation("file.delete", 200 + i);
    in.file_id = "f" + std::to_string(i);
    ops.push_back(in);
  }
  const std::string opsFile = files.sub("ops.json");
  // Every driver run reads the same list with the same ids, so a restarted driver takes up the
  // earlier operations instead of creating new ones. There are 16: twelve searches and four
  // deletes.
  aq::testing::writeFileOrDie(opsFile, json::encode(ops));
  const std::string runsLog = files.sub("runs.log");

  // The owner approves whatever the host asks.
  std::atomic<bool> stop{false};
  // Approval runs on its own thread because requests appear while drivers are starting and dying.
  // Each pass works on one snapshot of the state and decides only what is pending.
  std::thread owner([&] {
    while (!stop) {
      const json::Value st = host.state();
      if (const json::Value* requests = st.find("requests")) {
        for (const auto& m : requests->members()) {
          if (str(m.value, "state") == "pending") host.decide(m.key);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // The fixed seed repeats the victims, lost answers and delays, but where a kill lands still
  // depends on how the system schedules the driver.
  std::mt19937 rng(20260101);
  int kills = 0;
  // A driver that finishes before its kill does not count, so rounds and kills are bounded
  // separately: stop at 24 kills, or give up after 60 rounds.
  for (int round = 0; round < 60 && kills < 24; ++round) {
    // Now and then the service applies a request and the answer is lost.
    const protectedInvocation& victim = ops[rng() % ops.size()];
    // A third of the rounds on average lose the answer to the victim's completion. A quarter of
    // the rest, a sixth of all, lose the answer to a claim, and half run undisturbed.
    if (rng() % 3 == 0) {
      host.fail("POST", "/v1/authorization-executions/" + victim.id + "/complete", 502, 1, true);
    } else if (rng() % 4 == 0) {
      host.fail("POST", "/v1/authorization-executions/claim", 502, 1, true);
    }
    aq::testing::ProgramOptions po;
    po.env["http_proxy"] = std::nullopt;
    auto driver = aq::testing::startProgram(AQ_PROTECTED_DRIVER, {host.dir, opsFile, runsLog}, po);
    // The delay is 5 to 44 ms, meant to spread the kills from startup to the middle of an
    // operation.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(driver.pid(), SIGKILL);
    auto r = driver.wait();
    // The exit signal tells a real kill from a driver that had already ended by itself.
    if (r.signal == SIGKILL) ++kills;
  }
  aq::testing::ProgramOptions po;
  po.env["http_proxy"] = std::nullopt;
  po.timeout = 90s;
  // One run without a kill settles whatever the earlier ones left open. The owner thread must
  // still be alive here, since some requests may not have been approved yet.
  auto last = aq::testing::runProgram(AQ_PROTECTED_DRIVER, {host.dir, opsFile, runsLog}, po);
  stop = true;
  // Joined before the next ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  owner.join();
  EXPECT_GE(kills, 20);
  ASSERT_EQ(last.exitCode, 0) << last.err;

  auto runsRead = platform::readFile(runsLog);
  // A log that cannot be read counts as empty, as if no search had reached the adapter.
  const std::string runs = runsRead.ok() ? *runsRead : std::string();
  const json::Value st = host.state();
  int executed = 0;
  for (const auto& op : ops) {
    const json::Value journal = host.journal(op.id);
    ASSERT_TRUE(journal.isObject()) << op.id;
    EXPECT_TRUE(journal.find("execution_attempted")->asBool()) << op.id;
    EXPECT_TRUE(journal.find("execution_reported")->asBool()) << op.id;
    const json::Value* exec = st.find("executions")->find(op.id);
    // An operation without an execution entry counts as zero executions, which is allowed as long
    // as it did not succeed.
    const int64_t executes = exec ? exec->find("executes")->asInt64().value_or(0) : 0;
    EXPECT_LE(executes, 1) << op.id;
    // Only success demands exactly one execution. Other outcomes may have 0 or 1, for example when
    // the driver died after the claim was granted.
    if (str(journal, "state") == "succeeded") {
      EXPECT_EQ(executes, 1) << op.id << ": it ran without the claim that said execute";
    }
    executed += static_cast<int>(executes);
    const json::Value* done = st.find("completions")->find(op.id);
    ASSERT_NE(done, nullptr) << op.id;
    // Lost answers and restarts can make the driver send a completion again; the service must have
    // accepted just one.
    EXPECT_EQ(done->find("accepted")->asInt64(), 1) << op.id;
    EXPECT_EQ(str(*done, "state"), str(journal, "state")) << op.id;
    EXPECT_EQ(str(*done, "result_code"), str(journal, "result_code")) << op.id;
    if (op.action == "mail.search") {
      std::size_t count = 0;
      // The newline is part of the pattern: without it "run op1" would also match the lines for
      // op10 and op11.
      for (std::size_t at = runs.find("run " + op.query.Subject + "\n"); at != std::string::npos;
           at = runs.find("run " + op.query.Subject + "\n", at + 1)) {
        ++count;
      }
      // At most, not equal: a kill between the claim and the adapter leaves executes at 1 and the
      // log at 0.
      EXPECT_LE(static_cast<int64_t>(count), executes) << op.id << ": the adapter ran without a claim or twice";
    } else {
      const bool gone = !platform::isRegularFile(paths[op.file_id]);
      // This holds both ways: a file that is gone must be reported as deleted, and a file still
      // there must not be.
      EXPECT_EQ(gone, str(journal, "state") == "succeeded") << op.id;
      if (gone) {
        EXPECT_EQ(executes, 1) << op.id;
      }
    }
  }
  // Some operations get through the kills to a real execution, others end
  // "unknown" because a kill or a lost answer fell after their attempt.
  EXPECT_GT(executed, 0);
  RecordProperty("kills", kills);
  RecordProperty("executed", executed);
  std::cout << "kills " << kills << ", executed " << executed << " of " << ops.size() << "\n";
  EXPECT_EQ(host.everything().find("crash-pw-5521"), std::string::npos);
}

}  // namespace
}  // namespace aq
