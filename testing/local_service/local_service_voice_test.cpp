#include <gtest/gtest.h>

#include "client/core/api_client.h"
#include "testing/local_service/local_service.h"

namespace aq::testing {
namespace {

// An agent enrolled with the local service, as the program's own client.
Client enrolledAgent(LocalService& svc) {
  Profile anon;
  anon.ServerURL = svc.url();
  json::Value body = json::Value::object();
  body.set("invite_token", svc.createInvitation());
  body.set("enrollment_id", "enr-voice");
  body.set("device_id", "device-v");
  body.set("instance_id", "instance-v");
  json::Value answer;
  EXPECT_TRUE(Client::make(anon)->json("POST", "/v1/agent-enrollments", &body, &answer).ok());
  Profile p = anon;
  p.Token = answer.find("agent_token")->asString();
  p.DeviceID = "device-v";
  p.InstanceID = "instance-v";
  return *Client::make(p);
}

json::Value session(const json::Value& runtimeID, const json::Value& ready) {
  json::Value v = json::Value::object();
  v.set("runtime_id", runtimeID);
  v.set("ready", ready);
  return v;
}

TEST(LocalServiceVoice, AudioSessionsAreRecordedPerRuntime) {
  LocalService svc;
  Client agent = enrolledAgent(svc);
  const std::string id(43, 'r');

  json::Value answer;
  json::Value announce = session(id, true);
  ASSERT_TRUE(agent.json("POST", "/v1/agent-audio-session", &announce, &answer).ok());
  EXPECT_EQ(answer.find("runtime_id")->asString(), id);
  EXPECT_TRUE(answer.find("ready")->asBool());
  json::Value release = session(id, false);
  ASSERT_TRUE(agent.json("POST", "/v1/agent-audio-session", &release, &answer).ok());
  EXPECT_FALSE(answer.find("ready")->asBool());

  // One record per runtime, holding the latest word.
  json::Value sessions = svc.audioSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.items()[0].find("agent_id")->asString(), svc.agentIds().at(0));
  EXPECT_FALSE(sessions.items()[0].find("ready")->asBool());

  for (const json::Value& bad : {session(std::string(15, 'r'), false), session("has space in it!!", false),
                                 session(id, "false"), session(json::Value(), false)}) {
    Status st = agent.json("POST", "/v1/agent-audio-session", &bad, nullptr);
    ASSERT_FALSE(st.ok()) << json::write(bad);
    ASSERT_NE(st.error().find(Error::Kind::Api), nullptr);
    EXPECT_EQ(st.error().find(Error::Kind::Api)->apiStatus(), 400);
  }
  Status anonymous = agent.withServerOnly().json("POST", "/v1/agent-audio-session", &release, nullptr);
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().find(Error::Kind::Api)->apiStatus(), 401);
  EXPECT_EQ(svc.audioSessions().size(), 1u);
}

}  // namespace
}  // namespace aq::testing
