// The local service's events, acknowledgements, message windows and control
// routes for the inbox, driven through the program's own inbox code.
#include <gtest/gtest.h>

#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/media.h"
#include "client/core/operations.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/transfer_fixtures.h"

namespace aq::testing {
namespace {

// One enrolled agent as the tests drive it. The client is optional because it can be built only
// after enrolment has returned a token, and each agent has a directory of its own so that the
// local files of the two do not mix.
struct Agent {
  std::optional<Client> client;
  std::string userID;
  std::string conversation;  // the direct one with the manager
  TempDir dir;
};

class LocalServiceInboxTest : public ::testing::Test {
 protected:
  // Enrols in two steps: a client without a token redeems a fresh invitation, then a second client
  // is built from the same profile with the token from the answer. A failed assertion leaves only
  // this function, so the agent then stays without a client.
  void enrol(Agent& a, const std::string& name) {
    Profile p;
    p.ServerURL = svc.url();
    json::Value body = json::Value::object();
    body.set("invite_token", svc.createInvitation());
    body.set("enrollment_id", "enr-" + name);
    body.set("device_id", "device-" + name);
    body.set("instance_id", "instance-" + name);
    json::Value answer;
    Status s = Client::make(p)->json("POST", "/v1/agent-enrollments", &body, &answer);
    ASSERT_TRUE(s.ok()) << s.error().message();
    p.Token = str(answer, "agent_token");
    // These repeat the device and instance ids sent in the enrolment body, so that later requests
    // come from the same device.
    p.DeviceID = "device-" + name;
    p.InstanceID = "instance-" + name;
    a.client.emplace(*Client::make(p));
    a.userID = str(*answer.find("user"), "id");
    a.conversation = str(answer, "conversation_id");
  }

  void SetUp() override {
    enrol(a_, "a");
    enrol(b_, "b");
  }

  // Control routes are called with a profile that holds nothing but the server's address. A
  // failure is recorded without ending the test, and the answer is returned as it stands.
  json::Value control(const std::string& path, const json::Value& body) {
    Profile p;
    p.ServerURL = svc.url();
    json::Value answer;
    Status s = Client::make(p)->json("POST", path, &body, &answer);
    EXPECT_TRUE(s.ok()) << path << ": " << s.error().message();
    return answer;
  }

  // Reads the acknowledged cursor from the service's own snapshot instead of asking the client.
  // The result is -1 when the agent is not listed and also when its cursor is not an integer.
  int64_t ackOf(const Agent& a) {
    json::Value snapshot = svc.snapshot();
    for (const auto& agent : snapshot.find("agents")->items()) {
      if (str(agent, "user_id") == a.userID) return agent.find("ack_cursor")->asInt64().value_or(-1);
    }
    return -1;
  }

  Result<json::Value> run(Agent& a, const std::string& op, const std::string& args) {
    return perform(*a.client, a.dir.path(), op, parsed(args));
  }

  // Members are initialised in the order they are declared, so the service must stand before the
  // team id, whose initialiser calls it.
  LocalService svc;
  Agent a_, b_;
  std::string team = svc.teamConversationId();
};

TEST_F(LocalServiceInboxTest, WhatOneAgentSendsReachesTheOthersInboxAndWindow) {
  auto sent = run(a_, "send", R"({"conversation_id":")" + team + R"(","client_message_id":"a-1","text":"hi team"})");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  svc.postAsHuman(team, "hello agents");

  auto events = run(b_, "events", "{}");
  ASSERT_TRUE(events.ok()) << events.error().message();
  const auto& items = events->find("items")->items();
  // Two events are expected: the other agent's message first, then the human's, in the order they
  // were posted.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(str(*items[0].find("data"), "client_message_id"), "a-1");
  EXPECT_EQ(str(*items[1].find("data")->find("body"), "text"), "hello agents");
  int64_t last = items[1].find("id")->asInt64().value_or(0);
  // The cursor handed to the caller, the id of the last event and the acknowledgement held by the
  // service must all be the same number, which shows that reading the events also acknowledged
  // them.
  EXPECT_EQ(events->find("next_cursor")->asInt64(), last);
  EXPECT_EQ(ackOf(b_), last);

  // The window holds both, the inbox's copies merged with the service's page.
  auto window = run(b_, "messages", R"({"conversation_id":")" + team + R"(","backwards":"true","limit":1})");
  // With a limit of 1 and reading backwards, the window holds only the newest message, and the
  // older one is reported through has_more.
  ASSERT_TRUE(window.ok()) << window.error().message();
  ASSERT_EQ(window->find("items")->size(), 1u);
  EXPECT_EQ(str(*window->find("items")->items()[0].find("body"), "text"), "hello agents");
  EXPECT_TRUE(window->find("has_more")->asBool());
  EXPECT_EQ(str(*window, "conversation_id"), team);
}

TEST_F(LocalServiceInboxTest, ImagesSentByMediaArriveWithTheirOriginals) {
  writeFileOrDie(a_.dir.sub("shot.png"), pngBytes(64, 48));
  json::Value request = json::Value::object();
  request.set("conversation_id", team);
  request.set("client_message_id", "img-1");
  request.set("path", a_.dir.sub("shot.png"));  // a Windows path's backslashes must be escaped
  request.set("media_kind", "image");
  auto sent = run(a_, "media_send", json::write(request));
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  auto events = run(b_, "events", "{}");
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(events->find("items")->size(), 1u);
  const json::Value& message = *events->find("items")->items()[0].find("data");
  EXPECT_EQ(str(message, "kind"), "image");
  std::string local = str(message, "local_original");
  ASSERT_FALSE(local.empty()) << json::write(message);
  // The archived original must equal the sent picture byte for byte, so a re-encoded copy would
  // fail here.
  EXPECT_EQ(contentsOf(local), pngBytes(64, 48));

  auto archived = run(b_, "archive_images", "{}");
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(json::write(*archived), R"({"archived":true})");
}

TEST_F(LocalServiceInboxTest, ControlEventsKeepTheirNumbersAndDeletionHidesAConversation) {
  svc.postAsHuman(team, "before the deletion");
  // The first number is 2^53 + 1, which a double cannot hold, and the second is above the largest
  // signed 64-bit integer, 9223372036854775807. Both survive only if no step on the way turns them
  // into such a type.
  json::Value data = parsed(R"({"big":9007199254740993,"nested":{"n":12345678901234567890}})");
  json::Value body = json::Value::object();
  // No conversation_id is set, so the event is addressed to every agent and the later deletion
  // does not hide it.
  body.set("type", "task.updated");
  body.set("data", data);
  control("/_emulator/events", body);
  json::Value deleted = control("/_emulator/conversations/" + team + "/delete", json::Value::object());
  EXPECT_EQ(str(deleted, "conversation_id"), team);

  auto events = run(b_, "events", "{}");
  ASSERT_TRUE(events.ok()) << events.error().message();
  // Only the task event is handed out; the deleted conversation's message and
  // its deletion are consumed unseen.
  ASSERT_EQ(events->find("items")->size(), 1u);
  std::string line = json::write(events->find("items")->items()[0]);
  EXPECT_NE(line.find(R"("big":9007199254740993)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("n":12345678901234567890)"), std::string::npos) << line;
  // The cursor stands at the deletion's id, beyond the one event handed out. Were it to stop at
  // the task event, the hidden deletion would be read again.
  EXPECT_EQ(events->find("next_cursor")->asInt64(), deleted.find("id")->asInt64());

  auto members = run(b_, "conversation_members", R"({"conversation_id":")" + team + R"("})");
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(members.error().find(Error::Kind::Api)->apiStatus(), 404);
  // The other agent's own conversation is untouched.
  EXPECT_TRUE(run(a_, "conversation_members", R"({"conversation_id":")" + a_.conversation + R"("})").ok());
}

}  // namespace
}  // namespace aq::testing
