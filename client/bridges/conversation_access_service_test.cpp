// Conversation access against the local service: the agent's administrator
// conversation, roles per conversation and paused automation.
#include <gtest/gtest.h>

#include "client/bridges/bridge_state.h"
#include "testing/local_service.h"
#include "testing/scratch.h"

namespace aq::bridges {
namespace {

TEST(ConversationAccessServiceTest, AdministratorDirectConversationAndPause) {
  aq::testing::LocalService svc;
  const std::string invite = svc.createInvitation();
  Profile anon;
  anon.ServerURL = svc.url();
  json::Value body = json::Value::record();
  body.set("invite_token", json::Value(invite));
  body.set("enrollment_id", json::Value("enr-1"));
  body.set("device_id", json::Value("device-a"));
  body.set("instance_id", json::Value("instance-a"));
  body.set("machine_name", json::Value("host"));
  json::Value enrolled;
  Status s = Client::make(anon).value().json("POST", "/v1/agent-enrollments", &body, &enrolled);
  ASSERT_TRUE(s.ok()) << s.error().message();
  Profile p;
  p.ServerURL = svc.url();
  p.Token = enrolled.find("agent_token")->asString();
  p.DeviceID = enrolled.find("device_id")->asString();
  p.InstanceID = enrolled.find("instance_id")->asString();
  p.User = *enrolled.find("user");
  p.Org = *enrolled.find("org");
  const std::string conversation = enrolled.find("conversation_id")->asString();

  aq::testing::TempDir dir;
  CodexBridgeOptions o;
  o.Workspace = "/w";
  o.Conversation = conversation;
  o.Sandbox = "read-only";
  o.ConversationScope = "explicit";
  o.DefaultConversation = true;
  Result<CodexBridge> b = CodexBridge::open(Client::make(p).value(), dir.path(), {}, o);
  ASSERT_TRUE(b.ok()) << b.error().message();

  // The manager is no administrator of the conversation until given the role.
  Result<ConversationAccess> before = b.value().authorized({});
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is(kErrDefaultTargetNotAdminDirect));
  ASSERT_TRUE(svc.setMemberRole(conversation, svc.managerId(), "admin"));
  Result<ConversationAccess> a = b.value().authorized({});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a.value().authorized);
  EXPECT_FALSE(a.value().paused);

  ASSERT_TRUE(svc.setAutomationPaused(conversation, true));
  a = b.value().authorized({});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value().authorized);
  EXPECT_TRUE(a.value().paused);

  // A conversation the agent does not belong to: not authorized, no error.
  a = b.value().authorized({svc.teamConversationId()});
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a.value().authorized);
}

}  // namespace
}  // namespace aq::bridges
