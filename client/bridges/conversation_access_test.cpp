/*
 * Checks which conversations the bridge will serve, using a scripted HTTP server in place of the
 * service. A test fills conversations_ and the members answers, opens a bridge over them and reads
 * the decision it returns. Where caching matters it also counts the requests the server received,
 * since a right answer alone would not show whether the cache was used. The list answer is built
 * from conversations_ at request time, while a members answer is fixed when it is registered.
 */
#include "client/bridges/conversation_access.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/bridges/codex_bridge.h"
#include "client/bridges/service_errors.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq::bridges {
namespace {

using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::TestServer;

constexpr const char* kAgent = "agent-1";
constexpr const char* kOrg = "org-1";

// One conversation item of the list answer.
std::string conv(const std::string& id, const std::string& kind, const std::string& org, bool paused = false,
                 const std::string& manager = "", const std::string& employee = "") {
  // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
  // The title is a member CodexBridgeConversation has no field for, so reading the list has to
  // tolerate extra ones.
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","org_id":")" + org + R"(","automation_paused":)" +
         (paused ? "true" : "false") + R"(,"management_manager_id":")" + manager +
         R"(","management_employee_id":")" + employee + R"(","title":"t"})";
}

class ConversationAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this and reads conversations_ on every request, so a test may replace
    // the list between calls without registering the route again.
    server_.on("GET", "/v1/conversations", [this](const ReceivedRequest&) {
      std::string items;
      for (const std::string& c : conversations_) items += (items.empty() ? "" : ",") + c;
      return Reply::json(200, R"({"items":[)" + items + "]}");
    });
    server_.on("GET", "/v1/me", [](const ReceivedRequest&) {
      return Reply::json(200, R"({"user":{"id":"agent-1","kind":"agent","org_id":"org-1"},"org":{"id":"org-1"}})");
    });
  }

  // Opens a new bridge and returns a reference into it; bridges_ owns the bridge, so the reference
  // stays good until the fixture is destroyed, even after further calls.
  BridgeConversations& open(std::string scope, std::vector<std::string> ids = {}, bool withOrg = true,
                   bool defaultConversation = false) {
    Profile p;
    p.ServerURL = server_.url();
    p.Token = "t";
    p.User = json::parse(R"({"id":"agent-1","kind":"agent","org_id":"org-1"})").value();
    // Without this the profile names no organisation, and the bridge has to learn it from /v1/me.
    if (withOrg) p.Org = json::parse(R"({"id":"org-1"})").value();
    CodexBridgeOptions o;
    o.Workspace = "/w";
    o.Conversation = "primary";
    o.Sandbox = "read-only";
    o.ConversationScope = std::move(scope);
    o.ConversationIDs = std::move(ids);
    o.DefaultConversation = defaultConversation;
    Result<std::unique_ptr<CodexBridge>> b = CodexBridge::open(Client::make(p).value(), dir_.path(), {}, o);
    EXPECT_TRUE(b.ok()) << b.error().message();
    bridges_.push_back(std::move(b).value());
    return bridges_.back()->conversations();
  }

  void members(const std::string& id, int status, const std::string& body) {
    server_.on("GET", "/v1/conversations/" + id + "/members",
               [status, body](const ReceivedRequest&) { return Reply::json(status, body); });
  }

  // Compares the whole path, so a request for some conversation's members does not count as a
  // request for the list.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const ReceivedRequest& r : server_.requests()) n += r.path == path;
    return n;
  }

  TestServer server_;
  aq::testing::TempDir dir_;
  std::vector<std::string> conversations_;
  // Declared last and therefore destroyed first: the bridges go while the server and the state
  // directory they use still exist.
  std::vector<std::unique_ptr<CodexBridge>> bridges_;
};

TEST_F(ConversationAccessTest, PermitsByAffiliationKindAndScope) {
  struct Case {
    const char* name;
    std::string scope;
    CodexBridgeConversation c;
    bool want;
  };
  auto c = [](std::string id, std::string kind, std::string org, std::string mgr = "", std::string emp = "") {
    return CodexBridgeConversation{std::move(id), std::move(kind), std::move(org), false, std::move(mgr),
                                   std::move(emp)};
  };
  // "primary" is the configured conversation, so it passes even as a group under all_direct. The
  // org-2 rows vary one condition at a time: a direct conversation with employee agent-1 and
  // manager boss is allowed, but making it a group, or making agent-1 its own manager, refuses it.
  // An empty organisation is refused even with a valid manager and employee.
  const Case cases[] = {
      {"explicit listed", "explicit", c("primary", "group", kOrg), true},
      {"explicit unlisted", "explicit", c("x", "direct", kOrg), false},
      {"all group", "all", c("x", "group", kOrg), true},
      {"all other kind", "all", c("x", "channel", kOrg), false},
      {"all_direct direct", "all_direct", c("x", "direct", kOrg), true},
      {"all_direct group", "all_direct", c("x", "group", kOrg), false},
      {"all_direct listed group", "all_direct", c("primary", "group", kOrg), true},
      {"other org", "all", c("x", "direct", "org-2"), false},
      {"other org managed", "all", c("x", "direct", "org-2", "boss", kAgent), true},
      {"other org managed group", "all", c("x", "group", "org-2", "boss", kAgent), false},
      {"manager equals employee", "all", c("x", "direct", "org-2", kAgent, kAgent), false},
      {"empty org", "all", c("x", "direct", "", "boss", kAgent), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The scope is an option given at opening, so each case needs a bridge of its own.
    BridgeConversations& b = open(k.scope);
    EXPECT_EQ(b.permits(k.c), k.want);
  }
}

TEST_F(ConversationAccessTest, ConsidersFromCacheAndRefreshesOnMiss) {
  conversations_ = {conv("d1", "direct", kOrg), conv("g1", "group", kOrg), conv("far", "direct", "org-9")};
  BridgeConversations& b = open("all_direct");
  // The configured conversation is accepted without a request, although the served list does not
  // even contain it.
  EXPECT_TRUE(b.considers("primary").value());
  EXPECT_EQ(count("/v1/conversations"), 0u);
  EXPECT_TRUE(b.considers("d1").value());
  EXPECT_FALSE(b.considers("g1").value());
  // One request served both questions: d1 missed and filled the cache, then g1 was found there and
  // refused for its kind.
  EXPECT_EQ(count("/v1/conversations"), 1u);
  // Missing ids ask again; the foreign one is never cached.
  EXPECT_FALSE(b.considers("far").value());
  EXPECT_EQ(count("/v1/conversations"), 2u);
  // d1 is in the service's list, but the explicit scope admits just the identifiers given in the
  // options.
  BridgeConversations& e = open("explicit");
  EXPECT_FALSE(e.considers("d1").value());
}

TEST_F(ConversationAccessTest, RefreshLearnsOrganisationWhenProfileHasNone) {
  conversations_ = {conv("d1", "direct", kOrg)};
  BridgeConversations& b = open("all", {}, false);
  ASSERT_TRUE(b.refreshConversations().ok());
  EXPECT_EQ(count("/v1/me"), 1u);
  EXPECT_TRUE(b.considers("d1").value());
  // Once learnt, the organisation is not asked for again.
  ASSERT_TRUE(b.refreshConversations().ok());
  EXPECT_EQ(count("/v1/me"), 1u);

  // The user now belongs to org-2 while the answer names org-1 as the organisation; the
  // contradiction must fail the refresh instead of one side being picked.
  server_.on("GET", "/v1/me", [](const ReceivedRequest&) {
    return Reply::json(200, R"({"user":{"id":"agent-1","kind":"agent","org_id":"org-2"},"org":{"id":"org-1"}})");
  });
  // A new bridge is needed, because the first one has its organisation already and would not ask
  // again.
  BridgeConversations& other = open("all", {}, false);
  Status s = other.refreshConversations();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrEmployeeOrgUnavailable));
}

TEST_F(ConversationAccessTest, AuthorizedMembershipPauseAndDenials) {
  conversations_ = {conv("primary", "direct", kOrg), conv("p2", "direct", kOrg, true), conv("g", "group", kOrg)};
  // The agent's entry spells its keys "ID" and "Kind", so membership must be recognised whatever
  // the case of the key names.
  members("primary", 200, R"({"items":[{"ID":"agent-1","Kind":"agent"},{"id":"h","kind":"human","role":"admin"}]})");
  members("p2", 200, R"({"items":[{"id":"agent-1","kind":"agent"}]})");
  members("g", 200, R"({"items":[{"id":"someone","kind":"human"}]})");
  members("gone", 404, R"({"error":{"code":"not_found"}})");
  members("stop", 409, R"({"error":{"code":"automation_paused"}})");
  members("down", 503, R"({"error":{"code":"unavailable"}})");
  BridgeConversations& b = open("all");
  struct Case {
    std::vector<std::string> ids;
    bool authorized, paused;
  };
  // The empty list stands for "primary". p2 shows that the two flags are independent: the agent is
  // a member, so it is authorized, and the pause comes from the list entry. For "stop" the
  // service's 409 is a denial, and its automation_paused code does not set the paused flag.
  const Case cases[] = {
      {{}, true, false}, {{"p2"}, true, true}, {{"g"}, false, false}, {{"gone"}, false, false},
      {{"stop"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.empty() ? "primary" : c.ids.front());
    Result<ConversationAccess> a = b.authorized(c.ids);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a.value().authorized, c.authorized);
    EXPECT_EQ(a.value().paused, c.paused);
  }
  // A 503 says nothing about membership, so it must surface as an error, with the API error still
  // to be found inside it, and not pass for a denial.
  Result<ConversationAccess> down = b.authorized({"down"});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().find(Error::Kind::Api), nullptr);
}

TEST_F(ConversationAccessTest, DefaultTargetMustBeAdministratorDirect) {
  // Each case breaks one of the two conditions: the first has an administrator but is a group, the
  // second is direct but its human is a plain member.
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"group", {conv("primary", "group", kOrg), R"({"items":[{"id":"agent-1"},{"id":"h","kind":"human","role":"admin"}]})"}},
      {"no admin", {conv("primary", "direct", kOrg), R"({"items":[{"id":"agent-1"},{"id":"h","kind":"human","role":"member"}]})"}},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    conversations_ = {setup.first};
    members("primary", 200, setup.second);
    BridgeConversations& b = open("explicit", {}, true, true);
    Result<ConversationAccess> a = b.authorized({});
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(kErrDefaultTargetNotAdminDirect));
    // Not the default target: a plain authorization.
    BridgeConversations& given = open("explicit");
    // The same conversation and members pass here, which shows that the refusal comes from the
    // DefaultConversation option alone.
    EXPECT_TRUE(given.authorized({}).value().authorized);
  }
}

}  // namespace
}  // namespace aq::bridges
