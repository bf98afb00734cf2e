// A mail run whose broker is killed after the run's receipt was saved and
// while the run was in the adapter: the next broker reports the run as
// unknown, exactly once, and never runs it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/core/fixed_errors.h"
#include "client/credentials/mail_jobs.h"
#include "client/credentials/protected_engine.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/mail_job_fixtures.h"
#include "testing/support/protected_host.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using namespace aq::credentials;
using aq::testing::num;
using aq::testing::str;

struct CountingMail final : protectedMail {
  mutable std::atomic<int> reads{0};
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view, std::string_view,
                          const mailQuery&) const override {
    ++reads;
    return mailResult{};
  }
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    return Status::success();
  }
};

struct CountingSMTP final : protectedSMTP {
  mutable std::atomic<int> sends{0};
  smtpOutcome Send(const AdapterContext&, const smtpPolicy&, std::string_view, const authorization::MailTemplate&,
                   std::string_view) const override {
    ++sends;
    return kSMTPAccepted;
  }
};

TEST(MailJobsE2E, ABrokerKilledInsideARunLeavesAnUnknownReceiptThatIsReportedOnceAndNeverRunAgain) {
  aq::testing::LocalService svc;
  aq::testing::ProtectedHost host(svc.url(), svc.createInvitation());
  aq::testing::saveMailCredential(host, "alice@example.test", "pw-killed-run-8812");
  const struct {
    const char* why;
    authorization::MailJob job;
  } cases[] = {
      {"search", aq::testing::mailSearchJob(host, "job-killed-search")},
      {"send", aq::testing::mailSendJob(host, "job-killed-send", "rule-killed")},
  };
  aq::testing::createMailRule(host, aq::testing::mailRule(host, "rule-killed"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    aq::testing::createMailJob(host, c.job);
    const std::string marker = host.tmp.sub(std::string("reached-") + c.why);
    aq::testing::ProgramOptions options;
    options.timeout = 60s;
    auto driver = aq::testing::startProgram(AQ_MAIL_JOB_DRIVER, {host.dir, marker}, options);
    ASSERT_GT(driver.pid(), 0);
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !platform::isRegularFile(marker) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(platform::isRegularFile(marker));
    ::kill(driver.pid(), SIGKILL);
    EXPECT_EQ(driver.wait().signal, SIGKILL);

    // What the killed broker left: one receipt saying the run may have happened.
    const json::Value entry = aq::testing::mailRunOf(host, c.job.ID);
    const std::string runID = str(*entry.find("run"), "id");
    ASSERT_EQ(aq::testing::mailReceipts(host), (std::vector<std::string>{"mail-run-" + runID + ".json"}));
    mailReceipt left;
    ASSERT_TRUE(json::decode(*platform::readFile(mailReceiptPath(host.dir, runID)), left, json::kLenient).ok());
    EXPECT_EQ(left.state, "unknown");
    EXPECT_EQ(left.result_code, "unknown");
    EXPECT_FALSE(left.reported);
    EXPECT_FALSE(left.work.Rule.has_value());
    EXPECT_EQ(num(entry, "completions"), 0);

    auto mail = std::make_shared<CountingMail>();
    auto smtp = std::make_shared<CountingSMTP>();
    auto engine = host.service(mail);
    engine->smtp = smtp;
    engine->tickMail(nullptr);
    engine->tickMail(nullptr);

    const json::Value after = aq::testing::mailRunOf(host, c.job.ID);
    EXPECT_EQ(str(*after.find("run"), "state"), "unknown");
    EXPECT_EQ(str(*after.find("run"), "result_code"), "unknown");
    EXPECT_EQ(num(after, "executes"), 1);
    EXPECT_EQ(num(after, "completions"), 1);
    EXPECT_EQ(num(after, "repeats"), 0);
    EXPECT_TRUE(aq::testing::mailReceipts(host).empty());
    EXPECT_EQ(mail->reads.load(), 0);
    EXPECT_EQ(smtp->sends.load(), 0);
  }
  const std::string all = host.everything();
  for (const char* leak : {"pw-killed-run-8812", "team-lead@", "Weekly digest", "digest body"}) {
    EXPECT_EQ(all.find(leak), std::string::npos) << leak;
  }
}

}  // namespace
}  // namespace aq
