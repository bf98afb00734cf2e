// The service's side of the authorization protocol refuses what a real
// service would: unsigned requests, forged forms, a second claim, a claim of
// an undecided request, a completion that contradicts the first.
#include <gtest/gtest.h>

#include "client/credentials/signed_transport.h"
#include "packages/authorization-protocol/authorization.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"

namespace aq::testing {
namespace {

// Every test gets its own fixture object, and so its own service and enrolled host. That is why
// the tests can use fixed ids such as 32 times 'c' without meeting records left by another test.
class AuthorizationRoutesTest : public ::testing::Test {
 protected:
  // Sends one request through authorizationHTTP with the host's directory and config, building a
  // new client from the profile on each call. A caller that passes no answer gets the local sink
  // instead, so the callee is always handed a valid pointer.
  Status signedCall(const std::string& method, const std::string& path, const json::Value& body,
                    json::Value* answer = nullptr) {
    json::Value sink;
    return credentials::authorizationHTTP(Client::make(host.profile).value(), host.dir, method, path, body,
                                          host.config, answer ? answer : &sink);
  }
  json::Value sessionBody() {
    json::Value b = json::Value::object();
    b.set("id", std::string(32, 'c'));
    b.set("runtime_id", "rt");
    return b;
  }

  // Must stay declared before host, whose initializer calls svc.url() and svc.createInvitation().
  // Members are destroyed in reverse order, so the service also outlives the host.
  LocalService svc;
  ProtectedHost host{svc.url(), svc.createInvitation()};
};

TEST_F(AuthorizationRoutesTest, OnlySignedRequestsOfTheRegisteredHostAreServed) {
  // The agent's own token without the host's signature.
  json::Value body = sessionBody();
  json::Value answer;
  Status unsigned_ = Client::make(host.profile)->json("POST", "/v1/authorization-sessions", &body, &answer);
  ASSERT_FALSE(unsigned_.ok());
  EXPECT_EQ(unsigned_.error().apiStatus(), 401);

  ASSERT_TRUE(signedCall("POST", "/v1/authorization-sessions", body, &answer).ok());
  EXPECT_EQ(str(answer, "owner_id"), kProtectedOwnerID);
  EXPECT_EQ(str(answer, "config_version"), host.configVersion);
  EXPECT_EQ(str(answer, "state"), "active");
  // The same id again is the same session.
  json::Value again;
  ASSERT_TRUE(signedCall("POST", "/v1/authorization-sessions", body, &again).ok());
  // Compares the whole answer, so a repeat that changed even one member would fail here.
  EXPECT_EQ(again, answer);
}

TEST_F(AuthorizationRoutesTest, ClaimsAndCompletionsHappenOnce) {
  ASSERT_TRUE(signedCall("POST", "/v1/authorization-sessions", sessionBody()).ok());
  authorization::Operation op;
  op.Adapter = "file";
  op.Action = "file.delete";
  op.Resource = std::string(32, 'e');
  json::Value req = json::Value::object();
  req.set("id", std::string(32, 'd'));
  req.set("authorization_session_id", std::string(32, 'c'));
  req.set("invocation_id", std::string(32, 'd'));
  req.set("operation", json::toJSON(op));
  ASSERT_TRUE(signedCall("POST", "/v1/authorization-requests", req).ok());

  json::Value claim = json::Value::object();
  claim.set("request_id", std::string(32, 'd'));
  claim.set("invocation_id", std::string(32, 'd'));
  // The digest comes from the same op that was serialised into the request. Changing op between
  // the two would make the claim name a different operation.
  claim.set("operation_digest", op.Digest());
  claim.set("runtime_id", "rt");
  EXPECT_FALSE(signedCall("POST", "/v1/authorization-executions/claim", claim).ok()) << "not approved yet";
  host.decide(std::string(32, 'd'));
  json::Value first, second;
  ASSERT_TRUE(signedCall("POST", "/v1/authorization-executions/claim", claim, &first).ok());
  ASSERT_TRUE(signedCall("POST", "/v1/authorization-executions/claim", claim, &second).ok());
  // Both claims succeed as calls; only the execute member tells the first claimant, which may run
  // the operation, from the second, which may not.
  EXPECT_TRUE(first.find("execute")->asBool());
  EXPECT_FALSE(second.find("execute")->asBool());

  json::Value done = json::Value::object();
  done.set("state", "succeeded");
  done.set("result_code", "ok");
  done.set("operation_digest", op.Digest());
  const std::string path = "/v1/authorization-executions/" + std::string(32, 'd') + "/complete";
  EXPECT_TRUE(signedCall("POST", path, done).ok());
  EXPECT_TRUE(signedCall("POST", path, done).ok()) << "a repeat of the same outcome";
  // Only the state changes; the digest and result code stay as they were, so the refusal comes
  // down to the contradicting outcome.
  done.set("state", "failed");
  EXPECT_FALSE(signedCall("POST", path, done).ok()) << "another outcome";
  const json::Value st = host.state();
  // c refers into st, so st has to stay a named value for as long as c is used.
  const json::Value& c = *st.find("completions")->find(std::string(32, 'd'));
  // Three completions were sent: the first counts as accepted, the identical second as a repeat,
  // and the contradicting third as neither.
  EXPECT_EQ(c.find("accepted")->asInt64(), 1);
  EXPECT_EQ(c.find("repeats")->asInt64(), 1);
  // Three claims were sent but two are counted, because the one refused before the decision leaves
  // no count.
  EXPECT_EQ(st.find("executions")->find(std::string(32, 'd'))->find("claims")->asInt64(), 2);
}

TEST_F(AuthorizationRoutesTest, AFormMustCarryTheHostsSignatureOverEveryMember) {
  credentials::protectedInvocation in;
  in.id = std::string(32, '1');
  in.task_id = std::string(32, '2');
  in.thread_id = "t";
  in.runtime_id = "rt";
  in.action = "mail.search";
  in.query.From = "a@example.test";
  in.query.Since = "2025-01-01";
  in.query.Before = "2025-01-02";
  in.query.Limit = 1;
  auto engine = host.service(nullptr);
  ASSERT_TRUE(engine->begin(in).status.ok());
  json::Value form = *host.journal(in.id).find("form");
  EXPECT_TRUE(signedCall("POST", "/v1/credential-inputs", form).ok()) << "the same form again";
  // The copy keeps every other member of the signed form, so the changed title alone must cause
  // the refusal.
  json::Value forged = form;
  forged.set("title", "Something else");
  EXPECT_FALSE(signedCall("POST", "/v1/credential-inputs", forged).ok());
  json::Value claim = json::Value::object();
  EXPECT_FALSE(signedCall("POST", "/v1/credential-inputs/" + str(form, "id") + "/claim", claim).ok())
      << "nothing was submitted";
  // Still pending after the repeated post, the forged post and the refused claim, so none of them
  // moved the stored input on.
  EXPECT_EQ(str(*host.state().find("inputs")->find(str(form, "id")), "state"), "pending");
}

}  // namespace
}  // namespace aq::testing
