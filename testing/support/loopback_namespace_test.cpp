/*
 * Tries the namespace harness on tests from this same program. One test runs its own body inside
 * and checks the interfaces and a local HTTP exchange, while another reruns tests by name and
 * compares the outcomes reported for them. The subject tests give that second test a failure and a
 * skip to find.
 */
#include "testing/support/loopback_namespace.h"

#include <gtest/gtest.h>

#include "client/base/http.h"
#include "testing/support/test_server.h"

namespace aq::testing {
namespace {

// Inside the namespace only loopback is up, and it works.
TEST(LoopbackNamespace, RunsTheTestInsideWithOnlyLoopback) {
  AQ_IN_LOOPBACK_NAMESPACE();
  // The whole list is compared, so an additional interface fails the test even if it is down.
  EXPECT_EQ(networkInterfaces(), std::vector<std::string>{"lo"});
  TestServer server;
  server.on("GET", "/here", [](const ReceivedRequest&) { return Reply::text(200, "inside"); });
  http::Request req;
  req.url = server.url() + "/here";
  auto resp = http::perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "inside");
}

// Subjects of the verdict test below: they pass when run on their own and
// misbehave only inside the namespace.
TEST(LoopbackNamespaceSubject, FailsInside) {
  if (insideLoopbackNamespace()) ADD_FAILURE() << "a failure made inside";
}

TEST(LoopbackNamespaceSubject, SkipsInside) {
  if (insideLoopbackNamespace()) GTEST_SKIP() << "a reason given inside";
}

TEST(LoopbackNamespace, ReportsTheVerdictOfTheRunInside) {
  const std::string unavailable = loopbackNamespaceUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  using Outcome = NamespaceRun::Outcome;
  struct Case {
    std::string test;
    Outcome outcome;
    std::string detail;  // a part of the detail
  };
  // An empty detail is found in every string, so the passing case checks the outcome alone. The
  // last name matches no test, which leaves the report without a record and must come back as a
  // failure, not a pass.
  const Case cases[] = {
      {"LoopbackNamespace.RunsTheTestInsideWithOnlyLoopback", Outcome::Passed, ""},
      {"LoopbackNamespaceSubject.FailsInside", Outcome::Failed, "a failure made inside"},
      {"LoopbackNamespaceSubject.SkipsInside", Outcome::Skipped, "a reason given inside"},
      {"LoopbackNamespaceSubject.NoSuchTest", Outcome::Failed, "left no verdict"},
  };
  for (const Case& c : cases) {
    NamespaceRun run = rerunInLoopbackNamespace(c.test, std::chrono::seconds(60));
    EXPECT_EQ(static_cast<int>(run.outcome), static_cast<int>(c.outcome)) << c.test << ": " << run.detail;
    EXPECT_NE(run.detail.find(c.detail), std::string::npos) << c.test << ": " << run.detail;
  }
}

}  // namespace
}  // namespace aq::testing
