// The local service's management routes, driven through the program's own
// operation table as an agent host would drive them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/operations.h"
#include "client/core/setup.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"

namespace aq::testing {
namespace {

// Drives management reads and writes against a LocalService owned by the fixture and checks the
// answers, the refusals and the state left behind. An agent is enrolled first and gets its
// authority afterwards, on the service's side, so the same Client is refused before and accepted
// after. The fixture's read and write turn a JSON text into a perform call, and the free helpers
// reduce the result to something comparable: a list of ids or one status number. Later steps in a
// test use ids and records made by earlier ones, so their order matters.
std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  if (const json::Value* items = list.find("items"))
    for (const auto& item : items->items()) out.push_back(str(item, "id"));
  return out;
}

// The status of a failed call's service answer; 0 when it did not fail so.
int statusOf(const Result<json::Value>& r) {
  if (r.ok()) return 0;
  const Error* api = r.error().find(Error::Kind::Api);
  // A failure that carries no Api error gives -1, so it can match neither a success's 0 nor an
  // expected 403.
  return api ? api->apiStatus() : -1;
}

// googletest builds a new fixture object for each TEST_F, so no agent, grant or audit entry
// carries over from one test to the next.
class LocalServiceManagementTest : public ::testing::Test {
 protected:
  // An agent enrolled by the program's own setup into a profile of its own.
  Client enrolled(const std::string& name, const LocalService::InvitationOptions& o = {}) {
    // The name picks the profile directory below the temporary home, so two agents in one test
    // need different names.
    auto p = setup(home_.sub("profiles/" + name), svc_.url(), svc_.createInvitation(o));
    // EXPECT is used because googletest's ASSERT macros return without a value and cannot stand in
    // a function that returns a Client.
    EXPECT_TRUE(p.ok()) << p.error().message();
    auto c = Client::make(*p);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  static std::string userId(const Client& c) { return str(c.profile().User, "id"); }

  Result<json::Value> read(const Client& c, const std::string& args) {
    // The calling agent is given by c, not by this path: no test enrols a profile named x. The
    // employee_create test, which reads a sibling profile back from disk, calls perform with the
    // manager's own directory instead.
    return perform(c, home_.sub("profiles/x"), "management_read", parsed(args));
  }
  Result<json::Value> write(const Client& c, const std::string& args) {
    return perform(c, home_.sub("profiles/x"), "management_write", parsed(args));
  }

  // Members are built in this order and destroyed in reverse: env_ reads home_.path(), so home_
  // has to be declared before it.
  TempDir home_;
  ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  LocalService svc_;
};

TEST_F(LocalServiceManagementTest, OnlyAuthorisedAgentsManageAndOnlyTheirOrganisations) {
  Client manager = enrolled("manager");
  for (const char* op : {"organizations", "grants", "hosts", "assignments", "audit", "orders"}) {
    // The raw string pieces join around op, so "hosts" is sent as {"operation":"hosts"}. Enrolment
    // alone gives no right to any of these six reads.
    EXPECT_EQ(statusOf(read(manager, std::string(R"({"operation":")") + op + R"("})")), 403) << op;
  }
  // An unknown agent id must yield a false result. The call after it names no organisation, and
  // the reads below show that this grants the primary one.
  ASSERT_FALSE(svc_.authorizeManagement("no-such-agent"));
  ASSERT_TRUE(svc_.authorizeManagement(userId(manager)));

  auto orgs = read(manager, R"({"operation":"organizations"})");
  ASSERT_TRUE(orgs.ok()) << orgs.error().message();
  // The whole list is compared, so a partner organisation showing up here would fail the test.
  EXPECT_EQ(ids(*orgs), std::vector<std::string>{svc_.primaryOrgId()});
  auto members = read(manager, R"({"operation":"members","org_id":")" + svc_.primaryOrgId() + R"("})");
  ASSERT_TRUE(members.ok()) << members.error().message();
  std::vector<std::string> memberIds = ids(*members);
  // Only presence is checked, because the organisation may have other members, such as the
  // colleague used in the next test.
  EXPECT_NE(std::find(memberIds.begin(), memberIds.end(), svc_.managerId()), memberIds.end());
  EXPECT_NE(std::find(memberIds.begin(), memberIds.end(), userId(manager)), memberIds.end());
  // The partner organisation is not this agent's to manage.
  EXPECT_EQ(statusOf(read(manager, R"({"operation":"members","org_id":")" + svc_.partnerOrgId() + R"("})")), 403);
  // Here the organisation is named inside the payload instead of beside the operation, so the
  // refusal has to cover that place too.
  EXPECT_EQ(statusOf(write(manager, R"({"operation":"grant_create","payload":{"org_id":")" + svc_.partnerOrgId() +
                                        R"(","grantee_id":"x","scope":"s"}})")),
            403);
}

TEST_F(LocalServiceManagementTest, WritesChangeWhatReadsShow) {
  Client manager = enrolled("manager");
  ASSERT_TRUE(svc_.authorizeManagement(userId(manager)));
  const std::string org = svc_.primaryOrgId();

  // The request_id marks a repeat of this grant as the same request. The second grant below has
  // none and is created as a new record.
  const std::string grant = R"({"operation":"grant_create","payload":{"request_id":"g-1","org_id":")" + org +
                            R"(","grantee_id":")" + svc_.colleagueId() + R"(","scope":"tasks.assign"}})";
  auto g1 = write(manager, grant);
  ASSERT_TRUE(g1.ok()) << g1.error().message();
  // The same request again changes nothing and answers the same.
  auto g1again = write(manager, grant);
  ASSERT_TRUE(g1again.ok());
  EXPECT_EQ(*g1again, *g1);
  auto g2 = write(manager, R"({"operation":"grant_create","payload":{"org_id":")" + org + R"(","grantee_id":")" +
                               svc_.managerId() + R"(","scope":"orders.read"}})");
  ASSERT_TRUE(g2.ok());
  auto scoped = read(manager, R"({"operation":"grants","scope":"tasks.assign"})");
  ASSERT_TRUE(scoped.ok());
  // g1 has the scope tasks.assign and g2 has orders.read, so the filter must leave g1 alone in the
  // list.
  EXPECT_EQ(ids(*scoped), std::vector<std::string>{str(*g1, "id")});
  // The cursor is exclusive: starting after g1 returns g2 without g1. Both reads must come before
  // g1 is revoked.
  auto after = read(manager, R"({"operation":"grants","after":")" + str(*g1, "id") + R"("})");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(ids(*after), std::vector<std::string>{str(*g2, "id")});

  auto revoked = write(manager, R"({"operation":"grant_revoke","id":")" + str(*g1, "id") + R"("})");
  ASSERT_TRUE(revoked.ok()) << revoked.error().message();
  EXPECT_EQ(json::write(*revoked), R"({"ok":true})");
  // The unknown id must fail with 404 and, as the audit check below shows, leave no entry.
  EXPECT_EQ(statusOf(write(manager, R"({"operation":"grant_revoke","id":"unknown"})")), 404);

  // The space in the id shows that it comes back unchanged and still matches in the bind, the read
  // and the order that follow.
  auto host = write(manager, R"({"operation":"host_set","host_id":"h 1","payload":{"org_id":")" + org +
                                 R"(","name":"Build box"}})");
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_EQ(str(*host, "id"), "h 1");
  auto bound = write(manager, R"({"operation":"host_bind","host_id":"h 1","user_id":")" + userId(manager) +
                                  R"(","payload":{"role":"operator"}})");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_EQ(bound->find("members")->size(), 1u);
  auto hosts = read(manager, R"({"operation":"hosts","host_id":"h 1"})");
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(ids(*hosts), std::vector<std::string>{"h 1"});

  auto order = write(manager, R"({"operation":"order_create","payload":{"org_id":")" + org +
                                  R"(","title":"Restart","kind":"host_restart","host_id":"h 1"}})");
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_EQ(str(*order, "status"), "awaiting_approval");
  const std::string orderId = str(*order, "id");
  // The order goes from awaiting_approval to done in one update, with no approval step between,
  // and the report travels in the same payload.
  auto updated = write(manager, R"({"operation":"order_update","id":")" + orderId +
                                    R"(","payload":{"status":"done","report":{"text":"restarted"}}})");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(str(*updated, "status"), "done");
  auto reports = read(manager, R"({"operation":"reports","id":")" + orderId + R"("})");
  ASSERT_TRUE(reports.ok()) << reports.error().message();
  // ASSERT stops the test here on an empty list, since the next line reads the element at index 0.
  ASSERT_EQ(reports->find("items")->size(), 1u);
  EXPECT_EQ(str(*reports->find("items")->items()[0].find("body"), "text"), "restarted");

  auto audit = read(manager, R"({"operation":"audit"})");
  ASSERT_TRUE(audit.ok());
  std::vector<std::string> actions;
  for (const auto& e : audit->find("items")->items()) actions.push_back(str(e, "action"));
  // Nine writes were sent so far but seven entries are expected: the repeated g-1 grant and the
  // 404 revoke add none. The read comes before assignment_revoke, which is why that action is not
  // in the list.
  EXPECT_EQ(actions, (std::vector<std::string>{"grant_create", "grant_create", "grant_revoke", "host_set", "host_bind",
                                               "order_create", "order_update"}));

  // The assignment an enrolled agent was offered can be revoked by its manager.
  auto assignments = read(manager, R"({"operation":"assignments"})");
  ASSERT_TRUE(assignments.ok());
  // Guards the [0] on the next line against an empty list.
  ASSERT_FALSE(ids(*assignments).empty());
  auto gone = write(manager, R"({"operation":"assignment_revoke","id":")" + ids(*assignments)[0] + R"("})");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
}

TEST_F(LocalServiceManagementTest, CreatedEmployeeIsARealAgentOnItsFirstDevice) {
  Client manager = enrolled("manager");
  ASSERT_TRUE(svc_.authorizeManagement(userId(manager)));
  // Counted after the manager has enrolled, so before + 1 below stands for the new employee alone.
  const std::size_t before = svc_.enrolmentCount();
  const std::string org = svc_.primaryOrgId();
  // The manager's real profile directory is passed, and new_profile "clerk" is then found beside
  // it as profiles/clerk.
  auto made = perform(manager, home_.sub("profiles/manager"), "management_write",
                      parsed(R"({"operation":"employee_create","new_profile":"clerk","org_id":")" + org +
                             R"(","payload":{"request_id":"hire-1","kind":"agent","display_name":"Clerk"}})"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(svc_.enrolmentCount(), before + 1);
  EXPECT_EQ(str(*made->find("user"), "display_name"), "Clerk");

  // The new profile works on its own: its first request bound its device.
  auto clerkProfile = requireProfile(home_.sub("profiles/clerk"));
  ASSERT_TRUE(clerkProfile.ok()) << clerkProfile.error().message();
  Client clerk = *Client::make(*clerkProfile);
  auto status = perform(clerk, home_.sub("profiles/clerk"), "status", json::Value());
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The id the clerk sees for itself must equal the one the manager was given, so both speak of
  // the same user.
  EXPECT_EQ(str(*status->find("user"), "id"), str(*made->find("user"), "id"));
  // Another device with the same token is refused.
  Profile stolen = *clerkProfile;
  stolen.DeviceID = "device-elsewhere";
  // Apart from DeviceID the profile is an exact copy, so the 401 comes from the device. This must
  // follow the clerk's own status call, which did the binding.
  EXPECT_EQ(statusOf(perform(*Client::make(stolen), "", "status", json::Value())), 401);

  // The same request with another enrolment identifier is someone else's.
  json::Value replay = parsed(R"({"request_id":"hire-1","kind":"agent","display_name":"Clerk"})");
  replay.set("enrollment_id", std::string(43, 'z'));
  json::Value answer;
  // Sent straight to the route rather than through management_write, so that the test can choose
  // the enrollment_id itself.
  Status conflicting = manager.json("POST", "/v1/management/organizations/" + org + "/members", &replay, &answer);
  ASSERT_FALSE(conflicting.ok());
  EXPECT_EQ(conflicting.error().find(Error::Kind::Api)->apiCode(), "conflict");
  // The refused replay must not have enrolled a second agent.
  EXPECT_EQ(svc_.enrolmentCount(), before + 1);

  // Destroyed, the employee can no longer act.
  auto destroyed = write(manager, R"({"operation":"employee_destroy","org_id":")" + org + R"(","user_id":")" +
                                      str(*made->find("user"), "id") + R"("})");
  ASSERT_TRUE(destroyed.ok()) << destroyed.error().message();
  // This is the same clerk client whose status call succeeded earlier, so the 401 is the effect of
  // the destroy.
  EXPECT_EQ(statusOf(perform(clerk, "", "status", json::Value())), 401);
}

TEST_F(LocalServiceManagementTest, AuthorityControlEndpoint) {
  Client manager = enrolled("manager");
  // Only the server address is filled in: the control endpoint is called without any agent's
  // credentials.
  Profile anonymousProfile;
  anonymousProfile.ServerURL = svc_.url();
  Client anonymous = *Client::make(anonymousProfile);
  // Naming the partner organisation replaces the default. The read below must list the partner
  // alone, without the agent's own organisation.
  json::Value body = parsed(R"({"agent_id":")" + userId(manager) + R"(","org_id":")" + svc_.partnerOrgId() + R"("})");
  json::Value answer;
  ASSERT_TRUE(anonymous.json("POST", "/_emulator/management-authority", &body, &answer).ok());
  EXPECT_EQ(json::write(*answer.find("org_ids")), "[\"" + svc_.partnerOrgId() + "\"]");
  auto orgs = read(manager, R"({"operation":"organizations"})");
  ASSERT_TRUE(orgs.ok());
  EXPECT_EQ(ids(*orgs), std::vector<std::string>{svc_.partnerOrgId()});

  json::Value unknown = parsed(R"({"agent_id":"nobody"})");
  Status refused = anonymous.json("POST", "/_emulator/management-authority", &unknown, &answer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find(Error::Kind::Api)->apiStatus(), 404);
  // Authority is recorded under the agent's id, and the refused call for "nobody" has not removed
  // it.
  EXPECT_NE(svc_.snapshot().find("management")->find("authority")->find(userId(manager)), nullptr);
}

}  // namespace
}  // namespace aq::testing
