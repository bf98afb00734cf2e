// Conversation access against the local service: the agent's administrator
// conversation, roles per conversation and paused automation.
#include "client/bridges/conversation_access.h"

#include <gtest/gtest.h>

#include "client/bridges/codex_bridge.h"
#include "testing/local_service/local_service.h"
#include "testing/support/codex_bridge_fixtures.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

TEST(ConversationAccessServiceTest, AdministratorDirectConversationAndPause) {
  aq::testing::LocalService svc;
  const aq::testing::EnrolledAgent agent = aq::testing::enrolAgent(svc);
  const Profile& p = agent.profile;
  const std::string& conversation = agent.conversation;

  aq::testing::TempDir dir;
  CodexBridgeOptions o;
  o.Workspace = "/w";
  o.Conversation = conversation;
  o.Sandbox = "read-only";
  o.ConversationScope = "explicit";
  o.DefaultConversation = true;
  Result<std::unique_ptr<CodexBridge>> b = CodexBridge::open(Client::make(p).value(), dir.path(), {}, o);
  ASSERT_TRUE(b.ok()) << b.error().message();

  // The manager is no administrator of the conversation until given the role.
  Result<ConversationAccess> before = b.value()->conversations().authorized({});
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is(kErrDefaultTargetNotAdminDirect));
  ASSERT_TRUE(svc.setMemberRole(conversation, svc.managerId(), "admin"));
  Result<ConversationAccess> a = b.value()->conversations().authorized({});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a.value().authorized);
  EXPECT_FALSE(a.value().paused);

  ASSERT_TRUE(svc.setAutomationPaused(conversation, true));
  a = b.value()->conversations().authorized({});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value().authorized);
  EXPECT_TRUE(a.value().paused);

  // A conversation the agent does not belong to: not authorized, no error.
  a = b.value()->conversations().authorized({svc.teamConversationId()});
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a.value().authorized);
}

}  // namespace
}  // namespace aq::bridges
