/*
 * Drives performWithUpdates() and withUpdateStatus() against a local test server whose manifest
 * offers version 99.0.0, so a check that reaches it finds an update. Tests work in profile paths
 * under a temporary directory, and the state a check leaves there is what later decisions and
 * cached reads depend on. The server's recorded requests serve as evidence of what did, or did
 * not, go over the network.
 */
#include "client/core/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"
#include "testing/support/update_fixtures.h"

namespace aq {
namespace {

using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::testArtifact;
using aq::testing::testClient;
using aq::testing::testManifest;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;

class PerformWithUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("GET", std::string(kUpdateManifestPath), [](const aq::testing::ReceivedRequest&) {
      return Reply::json(200, testManifest("99.0.0", {testArtifact()}));
    });
  }

  json::Value notifyArgs(json::Value notify) {
    json::Value a = json::Value::object();
    a.set("notify", std::move(notify));
    return a;
  }

  // Members are initialised in declaration order and client_ is built from server_.url(), so
  // server_ has to stay above client_.
  TestServer server_;
  TempDir tmp_;
  Client client_ = testClient(server_.url());
};

// Pairs each notify value with whether it is accepted and, if so, the notify_agent flag it must
// produce. A boolean and its exact lower-case text count the same; a number, another word, other
// letter case or an explicit null is refused.
TEST_F(PerformWithUpdatesTest, UpdateCheckNotifyArgument) {
  struct Case {
    const char* what;
    json::Value args;
    bool ok;
    bool announces;
  };
  // Null in place of the whole arguments passes, while null as the value of notify is an error;
  // the first and ninth rows hold that difference.
  const std::vector<Case> cases = {
      {"no arguments", json::Value(), true, true},
      {"absent", json::Value::object(), true, true},
      {"true", notifyArgs(true), true, true},
      {"\"true\"", notifyArgs("true"), true, true},
      {"false", notifyArgs(false), true, false},
      {"\"false\"", notifyArgs("false"), true, false},
      {"\"no\"", notifyArgs("no"), false, false},
      {"0", notifyArgs(0), false, false},
      {"null", notifyArgs(json::Value()), false, false},
      {"\"TRUE\"", notifyArgs("TRUE"), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh profile each time, so every check has a new version to announce.
    const std::string dir = tmp_.sub("p" + std::to_string(n++));
    auto r = performWithUpdates(client_, dir, "update_check", c.args);
    // The announces column is not looked at for refused rows; the error's identity and its text
    // are both pinned instead.
    if (!c.ok) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.error().is(kErrNotifyArgument)) << c.what;
      EXPECT_EQ(r.error().message(), "notify must be true or false");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r->find("state"), json::Value("update_available")) << c.what;
    EXPECT_EQ(*r->find("notify_agent"), json::Value(c.announces)) << c.what;
    EXPECT_EQ(*r->find("platform"), json::Value(kBuildPlatform));
    EXPECT_EQ(*r->find("current_version"), json::Value(kClientVersion));
  }
}

// An unreachable manifest is reported as data: the call is ok, and the state and error_code fields
// carry the failure. Callers must therefore read state rather than rely on ok() alone.
TEST_F(PerformWithUpdatesTest, UnreachableManifestStillSucceeds) {
  server_.stop();
  auto r = performWithUpdates(client_, tmp_.sub("p"), "update_check", json::Value());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->find("state"), json::Value("check_failed"));
  EXPECT_EQ(*r->find("error_code"), json::Value("manifest_unavailable"));
}

TEST_F(PerformWithUpdatesTest, UpdateDecision) {
  const std::string dir = tmp_.sub("p");
  // The check comes first so that the profile has seen 99.0.0, the version the decision then
  // names.
  ASSERT_TRUE(performWithUpdates(client_, dir, "update_check", notifyArgs(false)).ok());
  json::Value args = json::Value::object();
  args.set("latest_version", "99.0.0");
  args.set("decision", "decline");
  auto r = performWithUpdates(client_, dir, "update_decision", args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r->find("decision"), json::Value("decline"));
  EXPECT_EQ(*r->find("decision_required"), json::Value(false));

  // Only the decision word changes here, so the refusal can be put down to it.
  args.set("decision", "maybe");
  r = performWithUpdates(client_, dir, "update_decision", args);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrUpdateDecisionArguments));
}

// Covers both directions: the arguments arrive as the POST body, and the reply comes back whole,
// including the member beside conversation. A 201 counts as success just as a 200 does.
TEST_F(PerformWithUpdatesTest, ConversationCreatePostsTheArguments) {
  server_.on("POST", "/v1/conversations", [](const aq::testing::ReceivedRequest&) {
    return Reply::json(201, R"({"conversation":{"id":"c1"},"extra":[1,2]})");
  });
  json::Value args = json::Value::object();
  args.set("title", "Planning");
  args.set("member_ids", json::Value::array({json::Value("u1"), json::Value("u2")}));
  auto r = performWithUpdates(client_, tmp_.sub("p"), "conversation_create", args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"conversation":{"id":"c1"},"extra":[1,2]})");

  auto reqs = server_.requests();
  // Exactly one request means that creating a conversation triggers no manifest fetch as well.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  auto sent = json::parse(reqs[0].body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, args);

  // The route now answers 403, and the service's status and code must still be reachable by
  // looking up the Api kind in the returned error.
  server_.on("POST", "/v1/conversations", [](const aq::testing::ReceivedRequest&) {
    return Reply::json(403, R"({"error":{"code":"forbidden"}})");
  });
  r = performWithUpdates(client_, tmp_.sub("p"), "conversation_create", args);
  ASSERT_FALSE(r.ok());
  const Error* api = r.error().find(Error::Kind::Api);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->apiStatus(), 403);
  EXPECT_EQ(api->apiCode(), "forbidden");
}

// Compares the wrapper with a direct perform() call on the same profile path. It does not fix
// whether a name succeeds, only that both roads agree, down to the message when they fail.
TEST_F(PerformWithUpdatesTest, OtherNamesGoToTheTable) {
  for (const char* name : {"events", "no_such_operation"}) {
    auto direct = perform(client_, tmp_.sub("p"), name, json::Value());
    auto wrapped = performWithUpdates(client_, tmp_.sub("p"), name, json::Value());
    ASSERT_EQ(wrapped.ok(), direct.ok()) << name;
    if (!direct.ok()) {
      EXPECT_EQ(wrapped.error().message(), direct.error().message()) << name;
    }
  }
  // With null arguments, neither name may reach the server by either road.
  EXPECT_TRUE(server_.requests().empty());
}

class WithUpdateStatusTest : public PerformWithUpdatesTest {
 protected:
  // The same path comes back on each call, so a check and a later read share one profile.
  std::string dir() const { return tmp_.sub("p"); }

  json::Value statusAnswer() {
    json::Value v = json::Value::record();
    v.set("user", json::Value("agent"));
    return v;
  }
};

TEST_F(WithUpdateStatusTest, AddsTheCachedStatusWithoutNetwork) {
  ASSERT_TRUE(performWithUpdates(client_, dir(), "update_check", notifyArgs(false)).ok());
  // The check itself fetched the manifest; clearing here makes the later emptiness test cover the
  // cached read alone.
  server_.clearRequests();
  auto r = withUpdateStatus(statusAnswer(), client_, dir());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->find("user"), json::Value("agent"));
  const json::Value* update = r->find("client_update");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(*update, json::toJSON(cachedClientUpdate(client_, dir())));
  EXPECT_EQ(*update->find("state"), json::Value("update_available"));
  EXPECT_EQ(*update->find("notify_agent"), json::Value(false));
  EXPECT_TRUE(server_.requests().empty());

  // Already present: replaced, not repeated.
  auto again = withUpdateStatus(std::move(r), client_, dir());
  ASSERT_TRUE(again.ok());
  // The two members are user and client_update; a third would mean the key had been added again.
  EXPECT_EQ(again->size(), 2u);
}

// A state file holding [] parses as JSON but is not a usable record. The status answer survives
// with the trouble reported inside client_update, and the file keeps its bytes, so the read
// neither repairs nor resets it.
TEST_F(WithUpdateStatusTest, InvalidRecordStillSucceeds) {
  ASSERT_TRUE(ensurePrivateDir(dir()).ok());
  writeFileOrDie(updateStatePath(dir()), "[]");
  auto r = withUpdateStatus(statusAnswer(), client_, dir());
  ASSERT_TRUE(r.ok());
  const json::Value* update = r->find("client_update");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(*update->find("state"), json::Value("state_unavailable"));
  EXPECT_EQ(*update->find("error_code"), json::Value("cache_invalid"));
  EXPECT_EQ(platform::readFile(updateStatePath(dir())).value(), "[]");
}

// The error and the list come back as they went in; only the empty object gains the key.
TEST_F(WithUpdateStatusTest, FailuresAndNonObjectsPassUnchanged) {
  auto failed = withUpdateStatus(Error::plain("status went wrong"), client_, dir());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "status went wrong");

  auto list = withUpdateStatus(json::Value::array({json::Value(1)}), client_, dir());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(json::write(*list), "[1]");
  // A fresh profile answers "unchecked" and is not created by the read.
  auto fresh = withUpdateStatus(json::Value::object(), client_, dir());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh->find("client_update")->find("state"), json::Value("unchecked"));
  EXPECT_FALSE(platform::linkType(dir()).ok());
}

}  // namespace
}  // namespace aq
