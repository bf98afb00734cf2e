// The service's side of mail jobs: only signed requests of the job's own host
// are served, a run is handed out for execution once, and its completion is
// accepted once (repeats counted, contradictions refused).
#include <gtest/gtest.h>

#include "client/credentials/signed_transport.h"
#include "packages/authorization-protocol/authorization.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/mail_job_fixtures.h"
#include "testing/support/protected_host.h"

namespace aq::testing {
namespace {

class MailJobRoutesTest : public ::testing::Test {
 protected:
  Status signedCall(const std::string& path, const json::Value& body, json::Value* answer = nullptr) {
    json::Value sink;
    return credentials::authorizationHTTP(Client::make(host.profile).value(), host.dir, "POST", path, body,
                                          host.config, answer ? answer : &sink);
  }
  json::Value claim() {
    json::Value answer;
    EXPECT_TRUE(signedCall("/v1/mail-jobs/claim", json::Value::object(), &answer).ok());
    return answer;
  }
  static json::Value outcome(const char* state, const char* code) {
    return object({{"state", state}, {"result_code", code}, {"items", json::Value()}});
  }

  LocalService svc;
  ProtectedHost host{svc.url(), svc.createInvitation()};
};

TEST_F(MailJobRoutesTest, ARunIsExecutableOnceAndCompletedOnce) {
  json::Value body = json::Value::object();
  json::Value answer;
  Status unsigned_ = Client::make(host.profile)->json("POST", "/v1/mail-jobs/claim", &body, &answer);
  ASSERT_FALSE(unsigned_.ok());
  EXPECT_EQ(unsigned_.error().apiStatus(), 401);

  // A job of another host is never handed to this one.
  authorization::MailJob foreign = mailSearchJob(host, "job-foreign");
  foreign.Binding.HostID = std::string(32, '9');
  createMailJob(host, foreign);
  EXPECT_FALSE(claim().find("execute")->asBool());

  createMailRule(host, mailRule(host, "rule-1"));
  createMailJob(host, mailSendJob(host, "job-1", "rule-1"), "2025-03-10T23:30:00Z");
  const json::Value first = claim();
  EXPECT_TRUE(first.find("execute")->asBool());
  const std::string runID = str(*first.find("run"), "id");
  EXPECT_TRUE(authorization::IDPattern.match(runID));
  EXPECT_EQ(str(*first.find("run"), "started_at"), "2025-03-10T23:30:00Z");
  EXPECT_EQ(str(*first.find("rule"), "id"), "rule-1");
  EXPECT_EQ(str(*first.find("job"), "last_run_id"), runID);
  // Until it is completed the run is answered again, not executable.
  const json::Value second = claim();
  EXPECT_FALSE(second.find("execute")->asBool());
  EXPECT_EQ(str(*second.find("run"), "id"), runID);

  // Refusals (the signed transport shows no status): a state no run ends in,
  // an outcome that contradicts the accepted one, a run nobody claimed.
  const std::string complete = "/v1/mail-runs/" + runID + "/complete";
  Status bad = signedCall(complete, object({{"state", "done"}, {"result_code", "x"}, {"items", json::Value()}}));
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(signedCall(complete, outcome("succeeded", "smtp_accepted")).ok());
  ASSERT_TRUE(signedCall(complete, outcome("succeeded", "smtp_accepted")).ok());
  Status contradicting = signedCall(complete, outcome("failed", "unavailable"));
  ASSERT_FALSE(contradicting.ok());
  Status unknownRun = signedCall("/v1/mail-runs/" + std::string(32, 'a') + "/complete", outcome("unknown", "unknown"));
  ASSERT_FALSE(unknownRun.ok());

  const json::Value entry = mailRunOf(host, "job-1");
  EXPECT_EQ(num(entry, "claims"), 2);
  EXPECT_EQ(num(entry, "executes"), 1);
  EXPECT_EQ(num(entry, "completions"), 1);
  EXPECT_EQ(num(entry, "repeats"), 1);
  EXPECT_EQ(str(*entry.find("run"), "state"), "succeeded");
  // Completed and not due within its interval: nothing more to claim.
  EXPECT_FALSE(claim().find("execute")->asBool());
}

}  // namespace
}  // namespace aq::testing
