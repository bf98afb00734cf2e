/*
 * Checks the window, rule and receipt helpers alone, then drives whole passes of tickMail against
 * a local service. A pass claims a run, saves a receipt saying "unknown", runs the adapter, saves
 * the outcome, reports it and removes the receipt; the tests break that chain at different points
 * and compare what the service, the adapters and the disk saw. The fakes count calls and read the
 * receipt directory in the middle of a run. The last two fixtures swap in the real adapters
 * against a silent server, a Dovecot mailbox and an SMTP server, which have to be running before
 * the host that names their address is built.
 */
#include "client/credentials/mail_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "client/base/time.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/protected_engine.h"
#include "client/platform/files.h"
#include "testing/fakes/aiosmtpd_server.h"
#include "testing/fakes/line_server.h"
#include "testing/local_service/local_service.h"
#include "testing/support/dovecot_server.h"
#include "testing/support/json_members.h"
#include "testing/support/mail_job_fixtures.h"
#include "testing/support/protected_host.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;
using aq::testing::hexID;
using aq::testing::LocalService;
using aq::testing::num;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "mail-job-pw-\"5531\"";

// Carries the shared test CA's certificate, so that the real adapters can verify the test servers.
TlsBaseConfig testRoots() { return TlsBaseConfig{false, aq::testing::TestCa::shared().caPem(), 0}; }

// What a run saw of the receipt on disk while it ran.
struct ReceiptProbe {
  std::string dir;
  // look() is const because the adapters' own methods are, so the lock and the log have to be
  // mutable.
  mutable std::mutex mu;
  // One entry per adapter call, an empty string if no receipt was there. Its size therefore also
  // tells how many runs reached an adapter.
  mutable std::vector<std::string> seen;
  void look() const {
    std::string all;
    auto names = platform::listDirectory(dir);
    if (names.ok()) {
      for (const std::string& n : *names) {
        if (!n.starts_with("mail-run-")) continue;
        auto text = platform::readFile(dir + "/" + n);
        if (text.ok()) all += *text;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(all);
  }
};

// Read counts the call, keeps the query, looks at the receipts and runs the hook before it picks
// its result, so a failing read is counted and probed too. The one item it returns is what the
// completion report must show as uid 7, uid_validity 9 and one attachment.
struct FakeMail final : protectedMail {
  mutable std::atomic<int> reads{0};
  // Written without a lock: tickMail calls the adapter on the test's own thread, and the tests
  // read this after it returns.
  mutable mailQuery lastQuery;
  // Borrowed, and null for success. The tests point it at the fixed error identities.
  const ErrorIdentity* error = nullptr;
  std::shared_ptr<ReceiptProbe> probe;
  // Runs while the first receipt is on disk and the outcome is not yet saved, which is the moment
  // a test needs to disturb the directory.
  std::function<void()> during;
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view, std::string_view,
                          const mailQuery& query) const override {
    ++reads;
    lastQuery = query;
    if (probe) probe->look();
    if (during) during();
    if (error) return Error::fixed(*error);
    mailResult r;
    r.Items.push_back(mailResultItem{7, 9, "2025-02-15T09:00:00Z", true, 1});
    return r;
  }
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    return Status::success();
  }
};

// Counts and probes each send, then either passes it on unchanged or claims acceptance. A test
// with a real server thus keeps the same counters.
struct FakeSMTP final : protectedSMTP {
  mutable std::atomic<int> sends{0};
  std::shared_ptr<ReceiptProbe> probe;
  // When set, the real adapter sends.
  std::shared_ptr<const protectedSMTP> real;
  smtpOutcome Send(const AdapterContext& ctx, const smtpPolicy& policy, std::string_view credentials,
                   const authorization::MailTemplate& mail, std::string_view runID) const override {
    ++sends;
    if (probe) probe->look();
    if (real) return real->Send(ctx, policy, credentials, mail, runID);
    return kSMTPAccepted;
  }
};

class MailJobsTest : public ::testing::Test {
 public:
  explicit MailJobsTest(ProtectedHostOptions options = {})
      : host(svc.url(), svc.createInvitation(), std::move(options)) {
    // The body runs after all members are built, so host.dir is known here and the probe and fakes
    // exist. They must be wired before the first pass, or a run would leave nothing in the log.
    probe->dir = host.dir;
    mail->probe = probe;
    smtp->probe = probe;
    remake();
  }

  // A fresh root service over the host as it is on disk now.
  void remake() {
    // Only the engine is replaced. The fakes and their counters live on, so a test can show that a
    // run was not repeated across a restart.
    engine = host.service(mail);
    engine->smtp = smtp;
  }
  json::Value runOf(const std::string& jobID) { return aq::testing::mailRunOf(host, jobID); }
  // The body of the last completion report of the run, as sent.
  std::string completionBody(const std::string& runID) {
    std::string body;
    for (const auto& r : svc.lastRequests()) {
      // The loop goes on after a match, so the last report wins. A run that was never reported
      // gives an empty string.
      if (r.method == "POST" && r.path == "/v1/mail-runs/" + runID + "/complete") body = r.body;
    }
    return body;
  }
  // Counts requests, including those the service was told to fail. The "completions" number in a
  // run's entry counts the accepted ones: a lost report followed by a good one gives 2 here and 1
  // there.
  std::size_t completions(const std::string& runID) {
    return svc.requestCount("POST", "/v1/mail-runs/" + runID + "/complete");
  }

  // Declared before the host, whose constructor needs this service's address and an invitation
  // from it.
  LocalService svc;
  ProtectedHost host;
  std::shared_ptr<ReceiptProbe> probe = std::make_shared<ReceiptProbe>();
  std::shared_ptr<FakeMail> mail = std::make_shared<FakeMail>();
  std::shared_ptr<FakeSMTP> smtp = std::make_shared<FakeSMTP>();
  // Declared last, so it is destroyed before the host and the service it works on.
  std::unique_ptr<credentialService> engine;
};

// The outcome the service holds for a run.
std::pair<std::string, std::string> outcomeOf(const json::Value& entry) {
  // The marker makes a missing run fail the comparison with a readable value instead of
  // dereferencing null.
  const json::Value* run = entry.find("run");
  if (!run) return {"<no run>", ""};
  return {str(*run, "state"), str(*run, "result_code")};
}

// The start time is floored to its UTC day; Since is that day plus 1 minus the look-back, and
// Before is the day after it. Seven days from 10 March give 10 + 1 - 7 = 4 March up to, but not
// including, 11 March, which is seven whole days. Zero and negative look-backs leave the job's
// dates alone.
TEST(MailJobQuery, TheLookBackWindowEndsWithTheRunsStartDayInUTC) {
  // The offset rows cross midnight both ways: 01:30 at +02:00 on the 11th is 23:30 UTC on the
  // 10th, and 23:30 at -02:00 on the 9th is 01:30 UTC on the 10th. The others cross a year's end
  // and a leap day.
  const struct {
    const char* startedAt;
    int64_t lookback;
    const char* since;
    const char* before;
  } cases[] = {
      {"2025-03-10T23:30:00Z", 7, "2025-03-04", "2025-03-11"},
      {"2025-03-10T00:00:00Z", 1, "2025-03-10", "2025-03-11"},
      // Local midnight past, but still the 10th in UTC.
      {"2025-03-11T01:30:00+02:00", 7, "2025-03-04", "2025-03-11"},
      {"2025-03-09T23:30:00-02:00", 1, "2025-03-10", "2025-03-11"},
      {"2025-01-01T05:00:00Z", 3, "2024-12-30", "2025-01-02"},
      {"2024-03-01T12:00:00Z", 2, "2024-02-29", "2024-03-02"},
      {"2025-12-31T23:59:59Z", 1, "2025-12-31", "2026-01-01"},
      // No look-back: the job's own dates.
      {"2025-03-10T23:30:00Z", 0, "2025-01-01", "2025-03-01"},
      {"2025-03-10T23:30:00Z", -3, "2025-01-01", "2025-03-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.startedAt) + " / " + std::to_string(c.lookback));
    authorization::MailJob job;
    job.LookbackDays = c.lookback;
    job.Query.From = "boss@example.test";
    job.Query.Since = "2025-01-01";
    job.Query.Before = "2025-03-01";
    job.Query.Limit = 5;
    auto t = parseRFC3339(c.startedAt);
    ASSERT_TRUE(t.ok());
    mailQuery q = mailJobQuery(job, *t);
    EXPECT_EQ(q.Since, c.since);
    EXPECT_EQ(q.Before, c.before);
    EXPECT_EQ(q.From, "boss@example.test");
    EXPECT_EQ(q.Limit, 5);
  }
  // A look-back far beyond a year stays on the calendar and is refused as a query.
  authorization::MailJob huge;
  // The look-back is cut to 367 days before any date arithmetic, so Since becomes 10 March 2025 +
  // 1 - 367 days = 9 March 2024. That is a real date, and still a window too long for valid() to
  // accept.
  huge.LookbackDays = int64_t{1} << 60;
  huge.Query.From = "x@example.test";
  huge.Query.Limit = 5;
  mailQuery q = mailJobQuery(huge, *parseRFC3339("2025-03-10T00:00:00Z"));
  EXPECT_EQ(q.Before, "2025-03-11");
  EXPECT_FALSE(q.valid("mail.search"));
}

// Starts from a rule that matches and changes one field at a time, so each comparison in
// mailRuleMatches has a case that depends on it. The binding is compared as a whole, which is why
// two of its fields are tried.
TEST(MailJobRule, OnlyTheRuleTheJobWasApprovedUnderMatches) {
  authorization::MailJob job;
  job.Binding.OrgID = "org";
  job.Binding.CredentialVersion = 2;
  job.RuleID = "rule-1";
  job.RuleRevision = 3;
  authorization::MailRule rule;
  rule.Binding = job.Binding;
  rule.ID = "rule-1";
  rule.Revision = 3;
  // Without this match the refusals below could come from some other difference.
  EXPECT_TRUE(mailRuleMatches(job, rule));
  const std::function<void(authorization::MailRule&)> changes[] = {
      [](auto& r) { r.ID = "rule-2"; },
      [](auto& r) { r.Revision = 4; },
      [](auto& r) { r.Binding.CredentialVersion = 1; },
      [](auto& r) { r.Binding.OrgID = "other"; },
  };
  for (const auto& change : changes) {
    // A fresh copy each round keeps the changes from adding up.
    authorization::MailRule other = rule;
    change(other);
    EXPECT_FALSE(mailRuleMatches(job, other));
  }
  // This is the claim of a send job that came without its rule.
  EXPECT_FALSE(mailRuleMatches(job, std::nullopt));
}

TEST(MailReceipt, IsSavedPrivatelyOnlyUnderAProtocolRunIDAndNeverWithTheRule) {
  aq::testing::TempDir tmp;
  const std::string dir = tmp.sub("profile");
  ASSERT_TRUE(platform::createDirectory(dir, 0700).ok());
  mailReceipt r;
  // Upper-case hex digits are enough to be refused.
  r.work.Run.ID = "ABCDEF0123456789abcdef0123456789";
  r.state = r.result_code = "unknown";
  Status refused = saveMailReceipt(dir, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kErrSecureInputUnavailable));
  r.work.Run.ID = "../../../../etc/passwd";
  EXPECT_FALSE(saveMailReceipt(dir, r).ok());
  // The run ID is checked before the path is built from it, so neither refused ID may leave a
  // file, under its own name or another.
  EXPECT_TRUE(platform::listDirectory(dir)->empty());

  r.work.Run.ID = hexID(77);
  // Both values contain the word "secret", so one search of the file covers them.
  r.work.Rule.emplace();
  r.work.Rule->Template.To = {"secret-recipient@example.test"};
  r.work.Rule->Template.Subject = "secret subject";
  ASSERT_TRUE(saveMailReceipt(dir, r).ok());
  const std::string file = mailReceiptPath(dir, hexID(77));
  EXPECT_EQ(file, dir + "/mail-run-" + hexID(77) + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Receipts must be private to their owner: storedReceipt refuses a file that others can read, so
  // a laxer mode would leave the run unreported after a crash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *platform::readFile(file);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The key itself must be gone, since the receipt is saved from a copy whose rule was reset.
  EXPECT_EQ(text.find("\"rule\""), std::string::npos);
  // The keys in their order; no items when there are none.
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"work", "state", "result_code", "reported"}));
}

TEST_F(MailJobsTest, ASearchRunIsClaimedOnceReceiptedUnknownFirstAndReportedThenItsReceiptRemoved) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-search"));
  // A null token means the pass cannot be cancelled; tickMail checks the pointer before asking it.
  engine->tickMail(nullptr);

  ASSERT_EQ(mail->reads.load(), 1);
  const json::Value entry = runOf("job-search");
  EXPECT_EQ(outcomeOf(entry), std::make_pair(std::string("succeeded"), std::string("ok")));
  EXPECT_EQ(num(entry, "executes"), 1);
  EXPECT_EQ(num(entry, "completions"), 1);
  const std::string runID = str(*entry.find("run"), "id");
  EXPECT_EQ(completions(runID), 1u);
  // Compared byte for byte, so the order of the keys counts as well as the values. The item is the
  // one FakeMail returned.
  EXPECT_EQ(completionBody(runID),
            R"({"state":"succeeded","result_code":"ok","items":[{"uid":7,"uid_validity":9,)"
            R"("date":"2025-02-15T09:00:00Z","matched_search":true,"attachment_count":1}]})");
  // While the adapter ran, the receipt already said the run may have happened.
  ASSERT_EQ(probe->seen.size(), 1u);
  auto during = json::parse(probe->seen[0]);
  ASSERT_TRUE(during.ok()) << probe->seen[0];
  EXPECT_EQ(str(*during, "state"), "unknown");
  EXPECT_EQ(str(*during, "result_code"), "unknown");
  EXPECT_EQ(str(*during->find("work")->find("run"), "id"), runID);
  EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  // The job has no look-back, so its own date must reach the adapter unchanged.
  EXPECT_EQ(mail->lastQuery.Since, "2025-01-01");

  // The job is not due again within its interval: nothing more runs.
  engine->tickMail(nullptr);
  // The second pass does claim again, hence two claims, but the answer is not executable and
  // tickMail returns before it writes a receipt.
  EXPECT_EQ(mail->reads.load(), 1);
  EXPECT_EQ(num(aq::testing::mailRuns(host), "claims"), 2);
  EXPECT_EQ(completions(runID), 1u);
  EXPECT_EQ(host.everything().find(kPassword), std::string::npos);
}

TEST_F(MailJobsTest, ANotExecutableClaimWritesNoReceiptAndRunsNothing) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  // Nothing due.
  engine->tickMail(nullptr);
  EXPECT_EQ(num(aq::testing::mailRuns(host), "claims"), 1);

  // A claim whose answer was lost: the service handed the run out once, and
  // answers it again with execute false.
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-lost"));
  // With the last argument true the service carries out the claim and only its answer is lost. The
  // failed reports further down leave it out, and there the service records nothing.
  host.fail("POST", "/v1/mail-jobs/claim", 500, 1, true);
  // The first pass stops at the failed answer and never learns the run's ID. The second is told
  // not to execute.
  engine->tickMail(nullptr);
  engine->tickMail(nullptr);
  const json::Value entry = runOf("job-lost");
  EXPECT_EQ(num(entry, "claims"), 2);
  // The run was handed out once and is now spent although nothing ran. A lost run is accepted
  // here, because a repeated claim could otherwise send a mail twice.
  EXPECT_EQ(num(entry, "executes"), 1);
  EXPECT_EQ(num(entry, "completions"), 0);
  EXPECT_EQ(mail->reads.load(), 0);
  EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  EXPECT_EQ(svc.requestCount("POST", "/v1/mail-runs/" + str(*entry.find("run"), "id") + "/complete"), 0u);
}

// saveMailReceipt refuses the ID, and tickMail runs nothing it has no receipt for. The ID
// therefore reaches neither a file path nor the URL of a report.
TEST_F(MailJobsTest, AClaimedRunWhoseIDIsNotAProtocolIDIsNeitherRunNorReported) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  const std::string id = "../../credential-host";
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-badid"), {}, id);
  engine->tickMail(nullptr);
  EXPECT_EQ(num(runOf("job-badid"), "executes"), 1);
  EXPECT_EQ(svc.requestCount("POST", "/v1/mail-runs/" + id + "/complete"), 0u);
  EXPECT_EQ(mail->reads.load(), 0);
  EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  // The host's configuration must still load and match after the pass, as the ID points outside
  // the receipt directory.
  EXPECT_TRUE(engine->current().ok());
}

TEST_F(MailJobsTest, BindingRefusalsAreReportedUnavailableWithoutTouchingTheVaultOrTheMailbox) {
  // No credential is saved: reaching the vault would say reauth_required.
  const struct {
    const char* why;
    // Each case breaks one field of an otherwise good binding. Owner and conversation are given to
    // forProvider; the other three are compared directly in runMailWork.
    std::function<void(authorization::MailJob&)> change;
  } cases[] = {
      {"another configuration", [](auto& j) { j.Binding.ConfigVersion = std::string(64, 'f'); }},
      {"another key version", [](auto& j) { j.Binding.KeyVersion = 2; }},
      {"another connection", [](auto& j) { j.Binding.ConnectionID = hexID(4040); }},
      {"another owner", [](auto& j) { j.Binding.OwnerID = hexID(5050); }},
      {"another conversation", [](auto& j) { j.Binding.ConversationID = hexID(6060); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs its own job ID, or runOf would find the outcome of an earlier case.
    authorization::MailJob job = aq::testing::mailSearchJob(host, "job-bind-" + std::to_string(++n));
    c.change(job);
    aq::testing::createMailJob(host, job);
    engine->tickMail(nullptr);
    EXPECT_EQ(outcomeOf(runOf(job.ID)), std::make_pair(std::string("failed"), std::string("unavailable")));
    // A refusal is an outcome like any other, so its receipt is reported and removed too.
    EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  }
  EXPECT_EQ(mail->reads.load(), 0);
  EXPECT_EQ(smtp->sends.load(), 0);
}

// The credential version is not among the fields runMailWork compares; it is part of the slot the
// vault is opened with. Version 2 therefore passes the binding check and fails at the vault, which
// gives reauth_required instead of unavailable.
TEST_F(MailJobsTest, AJobWithoutASavedCredentialIsReportedReauthRequired) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  authorization::MailJob job = aq::testing::mailSearchJob(host, "job-v2");
  job.Binding.CredentialVersion = 2;  // a slot nobody saved
  aq::testing::createMailJob(host, job);
  engine->tickMail(nullptr);
  EXPECT_EQ(outcomeOf(runOf("job-v2")), std::make_pair(std::string("failed"), std::string("reauth_required")));
  EXPECT_EQ(mail->reads.load(), 0);
}

// Only the reauth error keeps its meaning on the way to the service; another error of the adapter
// becomes "unavailable".
TEST_F(MailJobsTest, SearchFailuresOfTheAdapterAreTheirOutcomes) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  const struct {
    const ErrorIdentity* error;
    const char* code;
  } cases[] = {{&kErrReauthRequired, "reauth_required"}, {&kErrSecureInputUnavailable, "unavailable"}};
  int n = 0;
  for (const auto& c : cases) {
    mail->error = c.error;
    const std::string id = "job-fail-" + std::to_string(++n);
    aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, id));
    engine->tickMail(nullptr);
    const json::Value entry = runOf(id);
    EXPECT_EQ(outcomeOf(entry), std::make_pair(std::string("failed"), std::string(c.code)));
    // A run without items is reported with null, not with an empty list.
    EXPECT_TRUE(entry.find("reports")->items().at(0).find("items")->isNull());
  }
}

TEST_F(MailJobsTest, ASendRunsOnlyUnderTheRuleItWasApprovedWithAndOtherActionsRunNothing) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  aq::testing::createMailRule(host, aq::testing::mailRule(host, "rule-1"));
  authorization::MailRule moved = aq::testing::mailRule(host, "rule-moved");
  // The job stays bound to the fixture's credential version, so this rule differs from it in the
  // binding alone.
  moved.Binding.CredentialVersion = 2;
  aq::testing::createMailRule(host, moved);
  authorization::MailRule revised = aq::testing::mailRule(host, "rule-revised");
  revised.Revision = 2;
  aq::testing::createMailRule(host, revised);

  // The first four are sends for which mailRuleMatches is false, and the fifth has an action that
  // neither branch of runMailWork takes. All end in its last branch, where nothing has been
  // attempted and "failed" is the plain truth.
  const struct {
    const char* why;
    std::function<void(authorization::MailJob&)> change;
  } refused[] = {
      {"no rule", [](auto& j) { j.RuleID.clear(), j.RuleRevision = 0; }},
      {"a rule the service does not have", [](auto& j) { j.RuleID = "rule-gone"; }},
      {"a rule bound to another credential", [](auto& j) { j.RuleID = "rule-moved"; }},
      {"a rule of another revision", [](auto& j) { j.RuleID = "rule-revised"; }},
      {"an action nobody runs", [](auto& j) { j.Action = "mail.delete"; }},
  };
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    authorization::MailJob job = aq::testing::mailSendJob(host, "job-send-" + std::to_string(++n), "rule-1");
    c.change(job);
    aq::testing::createMailJob(host, job);
    engine->tickMail(nullptr);
    EXPECT_EQ(outcomeOf(runOf(job.ID)), std::make_pair(std::string("failed"), std::string("unavailable")));
  }
  EXPECT_EQ(smtp->sends.load(), 0);
  EXPECT_EQ(mail->reads.load(), 0);

  // The same rule with an unchanged job does send, so the refusals above came from the changes and
  // not from the setup.
  aq::testing::createMailJob(host, aq::testing::mailSendJob(host, "job-send-ok", "rule-1"));
  engine->tickMail(nullptr);
  EXPECT_EQ(smtp->sends.load(), 1);
  EXPECT_EQ(outcomeOf(runOf("job-send-ok")), std::make_pair(std::string("succeeded"), std::string("smtp_accepted")));
  // Neither the receipt during the run nor anything left holds the template.
  ASSERT_EQ(probe->seen.size(), 1u);
  for (const std::string& text : {probe->seen[0], host.everything()}) {
    for (const char* part : {"team-lead@", "Weekly digest", "digest body"}) {
      EXPECT_EQ(text.find(part), std::string::npos) << part;
    }
  }
  // Shows that the probe did read this job's receipt; an empty text would have passed the search
  // for the template as well.
  EXPECT_NE(probe->seen[0].find("job-send-ok"), std::string::npos);
}

// Claims the job's run as a pass does and saves its first receipt, then
// stops: what a broker killed right after that save leaves behind.
std::string claimAndDie(credentialService& engine) {
  json::Value answer;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(engine.api("POST", "/v1/mail-jobs/claim", json::Value::object(), &answer).ok());
  mailReceipt receipt;
  EXPECT_TRUE(json::fromJSON(answer, receipt.work, json::kLenient).ok());
  EXPECT_TRUE(receipt.work.Execute);
  // The same two words tickMail writes before it runs anything. They are what a later pass
  // reports, since it cannot know how far the run came.
  receipt.state = receipt.result_code = "unknown";
  EXPECT_TRUE(saveMailReceipt(engine.dir, receipt).ok());
  return receipt.work.Run.ID;
}

TEST_F(MailJobsTest, AReceiptLeftUnknownIsReportedUnknownUntilAcceptedThenRemovedAndTheRunNeverRepeats) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-crash"));
  const std::string runID = claimAndDie(*engine);

  // The restarted broker's first report is lost: the receipt stays for the next pass.
  remake();
  // One request fails and the service does not record it. reportMail then returns before it marks
  // the receipt reported, so the file is left for the next pass.
  host.fail("POST", "/v1/mail-runs/" + runID + "/complete", 500, 1);
  engine->tickMail(nullptr);
  EXPECT_EQ(aq::testing::mailReceipts(host).size(), 1u);
  EXPECT_EQ(num(runOf("job-crash"), "completions"), 0);
  engine->tickMail(nullptr);

  const json::Value entry = runOf("job-crash");
  EXPECT_EQ(outcomeOf(entry), std::make_pair(std::string("unknown"), std::string("unknown")));
  EXPECT_EQ(num(entry, "completions"), 1);
  EXPECT_EQ(num(entry, "executes"), 1);
  EXPECT_EQ(completionBody(runID), R"({"state":"unknown","result_code":"unknown","items":null})");
  EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  engine->tickMail(nullptr);
  // A pass only reports the receipts it finds; it never runs their work again, even though this
  // search was in fact never attempted.
  EXPECT_EQ(mail->reads.load(), 0);
  EXPECT_EQ(completions(runID), 2u);  // the lost one and the accepted one
}

TEST_F(MailJobsTest, WhenTheOutcomeCannotBeSavedTheEarlierUnknownReceiptIsWhatIsReported) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-nosave"));
  // While the adapter runs, a directory takes the receipt's place, so the
  // outcome cannot be written over it; the first receipt is kept aside.
  aq::testing::TempDir aside;
  std::string receipt;
  // The hook captures locals by reference, so it has to be cleared before they go out of scope;
  // the fake outlives the test body.
  mail->during = [&] {
    auto names = aq::testing::mailReceipts(host);
    ASSERT_EQ(names.size(), 1u);
    receipt = host.dir + "/" + names[0];
    ASSERT_EQ(::rename(receipt.c_str(), aside.sub("receipt").c_str()), 0);
    // Saving over a directory fails, and tickMail reports an outcome only after it was saved.
    ASSERT_EQ(::mkdir(receipt.c_str(), 0700), 0);
  };
  engine->tickMail(nullptr);
  EXPECT_EQ(mail->reads.load(), 1);
  EXPECT_EQ(num(runOf("job-nosave"), "completions"), 0);
  ASSERT_EQ(::rmdir(receipt.c_str()), 0);
  ASSERT_EQ(::rename(aside.sub("receipt").c_str(), receipt.c_str()), 0);

  mail->during = nullptr;
  engine->tickMail(nullptr);
  // The search had succeeded, but that result lived only in memory. The service hears "unknown",
  // and the search is not run again to find out more.
  EXPECT_EQ(outcomeOf(runOf("job-nosave")), std::make_pair(std::string("unknown"), std::string("unknown")));
  EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
  EXPECT_EQ(mail->reads.load(), 1);
}

TEST_F(MailJobsTest, ReceiptsThatAreNotThisHostsOwnAreNeitherReportedNorRemoved) {
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-a"));
  // Gives a genuine receipt to start from. It is taken off the disk and comes back below with one
  // thing wrong at a time.
  const std::string runID = claimAndDie(*engine);
  const std::string own = mailReceiptPath(host.dir, runID);
  const std::string text = *platform::readFile(own);
  ASSERT_TRUE(platform::removeFile(own).ok());
  const std::string otherHost = [&] {
    auto v = json::parse(text);
    v->find("work")->find("job")->set("host_id", hexID(999));
    return json::encode(*v);
  }();

  const std::string reported = [&] {
    auto v = json::parse(text);
    v->set("reported", true);
    return json::encode(*v);
  }();

  // The "reported" file is read back and then skipped by reportMail. storedReceipt turns down the
  // others: by size or permissions before reading, by decoding, or because the path made from the
  // run ID inside, or the host ID, does not fit. The padding is white space, so that file is wrong
  // in its size alone.
  const struct {
    const char* why;
    std::string name;
    std::string bytes;
    unsigned mode;
  } cases[] = {
      // Accepted already, only its removal failed.
      {"reported", "mail-run-" + runID + ".json", reported, 0600},
      {"named for another run", "mail-run-" + hexID(5) + ".json", text, 0600},
      {"of another host", "mail-run-" + runID + ".json", otherHost, 0600},
      {"readable by others", "mail-run-" + runID + ".json", text, 0644},
      {"over 64 KiB", "mail-run-" + runID + ".json", text + std::string(65536, ' '), 0600},
      {"not JSON", "mail-run-" + runID + ".json", "{\"work\":", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = host.dir + "/" + c.name;
    aq::testing::writeFileOrDie(file, c.bytes);
    // Sets the mode outright, so that it does not depend on how the helper created the file.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    engine->tickMail(nullptr);
    EXPECT_EQ(*platform::readFile(file), c.bytes);
    EXPECT_EQ(completions(runID), 0u);
    // The misnamed file holds one run ID and carries another in its name, so neither may be
    // reported.
    EXPECT_EQ(completions(hexID(5)), 0u);
    // The next case must find the directory without this file.
    ASSERT_TRUE(platform::removeFile(file).ok());
  }
  // A link to a good receipt is not followed.
  aq::testing::TempDir elsewhere;
  const std::string target = elsewhere.sub("receipt.json");
  aq::testing::writeFileOrDie(target, text);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), own.c_str()), 0);
  engine->tickMail(nullptr);
  EXPECT_EQ(completions(runID), 0u);
  // linkStatus looks at the link itself, which is not a regular file. The target's right content
  // and mode do not help, and the link stays where it is.
  EXPECT_TRUE(platform::isSymlink(own));
  ASSERT_TRUE(platform::removeFile(own).ok());

  // The very receipt in its own name is reported.
  aq::testing::writeFileOrDie(own, text);
  ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
  engine->tickMail(nullptr);
  EXPECT_EQ(completions(runID), 1u);
  EXPECT_FALSE(platform::isRegularFile(own));
}

// tickMail asks current() before anything else. A service whose configuration no longer matches
// the disk neither reports nor claims.
TEST_F(MailJobsTest, AChangedConfigurationOnDiskStopsThePassBeforeAnyRequest) {
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-stale"));
  const std::string runID = claimAndDie(*engine);
  aq::testing::setHostSMTP(host, "127.0.0.1:1", false);  // the file changes under the running service
  // Drops the requests of the setup, so the empty list below speaks for this pass alone.
  svc.clearRequests();
  engine->tickMail(nullptr);
  EXPECT_TRUE(svc.lastRequests().empty());
  EXPECT_EQ(aq::testing::mailReceipts(host).size(), 1u);
  remake();
  engine->tickMail(nullptr);
  // A stored receipt is tied to the host ID and not to the configuration version, so a service
  // made from the new configuration still reports it.
  EXPECT_EQ(completions(runID), 1u);
}

// The token is checked between the two halves of a pass: receipts of earlier runs are still
// reported, but no new run is claimed that could not be finished.
TEST_F(MailJobsTest, AnEndedContextStopsThePassAfterTheReReports) {
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-x"));
  const std::string runID = claimAndDie(*engine);
  // A second job that is due, so the missing claim is due to the token and not to a lack of work.
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-y"));
  auto cancel = std::make_shared<CancelToken>();
  cancel->cancel();
  engine->tickMail(cancel);
  EXPECT_EQ(completions(runID), 1u);
  EXPECT_EQ(svc.requestCount("POST", "/v1/mail-jobs/claim"), 1u);  // only claimAndDie's
}

// A mailbox whose server takes the connection and then says nothing.
class StalledMailJobsTest : public MailJobsTest {
 public:
  // options() is static because it runs before the base class is built. It reads the server that
  // SetUpTestSuite has already started.
  StalledMailJobsTest() : MailJobsTest(options()) {}
  static ProtectedHostOptions options() {
    ProtectedHostOptions o;
    o.mailAddress = stalled_->address();
    return o;
  }
  static void SetUpTestSuite() {
    // The script sends no greeting and only waits for the client to hang up, so nothing but the
    // client's deadline can end the exchange.
    stalled_ = new aq::testing::LineServer(aq::testing::LineServer::Mode::Tls,
                                           [](aq::testing::ScriptedPeer& p) { p.waitForClose(); });
  }
  static void TearDownTestSuite() {
    delete stalled_;
    stalled_ = nullptr;
  }
  static aq::testing::LineServer* stalled_;
};
aq::testing::LineServer* StalledMailJobsTest::stalled_ = nullptr;

TEST_F(StalledMailJobsTest, TheRunsDeadlineEndsAStalledSearchAndSendAsTheirFailures) {
  aq::testing::saveMailCredential(host, kUser, kPassword);
  // Has to come before the service is made: a later change on disk would make current() fail and
  // stop the pass.
  aq::testing::setHostSMTP(host, stalled_->address(), false);
  auto imap = std::make_shared<imapMail>();
  imap->tlsConfig = testRoots();
  auto sender = std::make_shared<smtpMail>();
  sender->tlsConfig = testRoots();
  mail = nullptr;
  engine = host.service(imap);
  engine->smtp = sender;
  // Set on the new engine, since the one from the fixture was replaced just above.
  engine->mailRunDeadline = 400ms;

  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-stall"));
  auto started = std::chrono::steady_clock::now();
  engine->tickMail(nullptr);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcomeOf(runOf("job-stall")), std::make_pair(std::string("failed"), std::string("unavailable")));
  // The lower bound, a little under 400 ms, shows that the search waited for the deadline and was
  // not refused at once. The upper one leaves room for a slow machine.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);

  aq::testing::createMailRule(host, aq::testing::mailRule(host, "rule-stall"));
  aq::testing::createMailJob(host, aq::testing::mailSendJob(host, "job-send-stall", "rule-stall"));
  started = std::chrono::steady_clock::now();
  engine->tickMail(nullptr);
  took = std::chrono::steady_clock::now() - started;
  // Nothing of the message left before the greeting: the send plainly failed.
  EXPECT_EQ(outcomeOf(runOf("job-send-stall")), std::make_pair(std::string("failed"), std::string("unavailable")));
  EXPECT_LT(took, 5s);
}

// The real peers: a Dovecot mailbox and an aiosmtpd server.
class MailJobsPeersTest : public MailJobsTest {
 public:
  MailJobsPeersTest() : MailJobsTest(options()) {}
  static ProtectedHostOptions options() {
    ProtectedHostOptions o;
    // The constructor runs before SetUp can skip the test, so a missing Dovecot must not break it;
    // the default address is kept instead.
    if (dovecot_ && dovecot_->unavailable().empty()) o.mailAddress = dovecot_->address();
    return o;
  }
  static int64_t utc(int y, unsigned m, unsigned d, int hh) {
    using namespace std::chrono;
    // Whole days since 1970 in seconds plus the hour: 10 January 2025 at 8 is 20098 * 86400 +
    // 28800 = 1736496000.
    return sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch().count() * 86400 + hh * 3600;
  }
  static std::string message(const std::string& from, const std::string& subject) {
    // The Date header is the same in each message, while the time given to the server differs. The
    // dates the tests expect are the server's, so a search that went by the header would fail
    // them.
    return "From: " + from + "\r\nTo: " + kUser + "\r\nSubject: " + subject +
           "\r\nDate: Mon, 1 Jan 2025 00:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain\r\n\r\nsecret body\r\n";
  }
  static void SetUpTestSuite() {
    aq::testing::DovecotServer::Options o;
    o.user = kUser;
    o.password = kPassword;
    o.messages = {
        {message("boss@example.test", "January"), utc(2025, 1, 10, 8), ""},
        {message("boss@example.test", "February"), utc(2025, 2, 15, 9), ""},
        {message("boss@example.test", "March"), utc(2025, 3, 10, 22), ""},
        {message("other@example.test", "Not the sender"), utc(2025, 2, 16, 9), ""},
    };
    dovecot_ = new aq::testing::DovecotServer(std::move(o));
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp and the test body is not run, so the tests may take the server
    // for granted.
    if (!dovecot_->unavailable().empty()) GTEST_SKIP() << dovecot_->unavailable();
    imap->tlsConfig = testRoots();
    // Replaces the fixture's engine, whose mailbox was the fake one.
    engine = host.service(imap);
    aq::testing::saveMailCredential(host, kUser, kPassword);
  }
  std::vector<std::string> dates(const std::string& jobID) {
    // Read from the run as the service holds it, so the dates have been through the report. No run
    // or no items gives an empty list.
    std::vector<std::string> out;
    const json::Value entry = runOf(jobID);
    const json::Value* items = entry.find("run") ? entry.find("run")->find("items") : nullptr;
    if (items) {
      for (const json::Value& item : items->items()) out.push_back(str(item, "date"));
    }
    return out;
  }

  static aq::testing::DovecotServer* dovecot_;
  std::shared_ptr<imapMail> imap = std::make_shared<imapMail>();
};
aq::testing::DovecotServer* MailJobsPeersTest::dovecot_ = nullptr;

TEST_F(MailJobsPeersTest, SearchRunsFindTheJobsMailAndTheLookBackWindow) {
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-dovecot"));
  engine->tickMail(nullptr);
  EXPECT_EQ(outcomeOf(runOf("job-dovecot")), std::make_pair(std::string("succeeded"), std::string("ok")));
  // The March mail lies outside the job's own dates, and the one of 16 February has another
  // sender.
  EXPECT_EQ(dates("job-dovecot"), (std::vector<std::string>{"2025-01-10T08:00:00Z", "2025-02-15T09:00:00Z"}));

  // Started late on 10 March (UTC) looking back seven days: 4 to 10 March.
  authorization::MailJob week = aq::testing::mailSearchJob(host, "job-week");
  week.LookbackDays = 7;
  aq::testing::createMailJob(host, week, "2025-03-10T23:30:00Z");
  engine->tickMail(nullptr);
  // Only the look-back window, 4 March up to but not including 11 March, finds this mail; the
  // job's own dates missed it above.
  EXPECT_EQ(dates("job-week"), (std::vector<std::string>{"2025-03-10T22:00:00Z"}));

  // A wrong saved password is the mailbox's refusal of the login.
  aq::testing::saveMailCredential(host, kUser, "wrong");
  aq::testing::createMailJob(host, aq::testing::mailSearchJob(host, "job-wrong"));
  engine->tickMail(nullptr);
  EXPECT_EQ(outcomeOf(runOf("job-wrong")), std::make_pair(std::string("failed"), std::string("reauth_required")));

  const std::string all = host.everything();
  // "February" is a subject line. Receipts keep an item's numbers, date and match flag, so no text
  // of a mail may be found on the host.
  for (const char* leak : {kPassword, "secret body", "February"}) EXPECT_EQ(all.find(leak), std::string::npos) << leak;
}

TEST_F(MailJobsPeersTest, ASendRunDeliversTheRulesTemplateThroughAiosmtpdOnce) {
  aq::testing::AiosmtpdServer smtpServer(kUser, kPassword);
  if (!smtpServer.unavailable().empty()) GTEST_SKIP() << smtpServer.unavailable();
  aq::testing::setHostSMTP(host, smtpServer.startTlsAddress(), true);
  auto sender = std::make_shared<smtpMail>();
  sender->tlsConfig = testRoots();
  // The real adapter sits behind the fake, so the probe still sees the receipt while the mail goes
  // out.
  smtp->real = sender;
  engine = host.service(imap);
  engine->smtp = smtp;

  const authorization::MailRule rule = aq::testing::mailRule(host, "rule-real");
  aq::testing::createMailRule(host, rule);
  aq::testing::createMailJob(host, aq::testing::mailSendJob(host, "job-real", "rule-real"));
  engine->tickMail(nullptr);
  // The second pass must not send again; one stored message at the end proves it.
  engine->tickMail(nullptr);

  const json::Value entry = runOf("job-real");
  EXPECT_EQ(outcomeOf(entry), std::make_pair(std::string("succeeded"), std::string("smtp_accepted")));
  EXPECT_EQ(num(entry, "completions"), 1);
  auto stored = smtpServer.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].mailFrom, kUser);
  EXPECT_EQ(stored[0].rcptTos, rule.Template.To);
  EXPECT_NE(stored[0].content.find("Subject: Weekly digest ready"), std::string::npos);
  // The message carries the run's id; no file of the host holds the template.
  EXPECT_NE(stored[0].content.find(str(*entry.find("run"), "id")), std::string::npos);
  const std::string all = host.everything();
  for (const char* leak : {kPassword, "team-lead@", "Weekly digest", "digest body"}) {
    EXPECT_EQ(all.find(leak), std::string::npos) << leak;
  }
}

}  // namespace
}  // namespace aq::credentials
