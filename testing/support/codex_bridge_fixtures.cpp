#include "testing/support/codex_bridge_fixtures.h"

#include <gtest/gtest.h>

#include "client/platform/files.h"

namespace aq::testing {

EnrolledAgent enrolAgent(LocalService& service) {
  EnrolledAgent out;
  Profile anon;
  anon.ServerURL = service.url();
  json::Value body = json::Value::record();
  body.set("invite_token", json::Value(service.createInvitation()));
  body.set("enrollment_id", json::Value("enr-1"));
  body.set("device_id", json::Value("device-a"));
  body.set("instance_id", json::Value("instance-a"));
  body.set("machine_name", json::Value("host"));
  json::Value enrolled;
  Status s = Client::make(anon).value().json("POST", "/v1/agent-enrollments", &body, &enrolled);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  if (!s.ok()) return out;
  out.profile.ServerURL = service.url();
  out.profile.Token = enrolled.find("agent_token")->asString();
  out.profile.DeviceID = enrolled.find("device_id")->asString();
  out.profile.InstanceID = enrolled.find("instance_id")->asString();
  out.profile.User = *enrolled.find("user");
  out.profile.Org = *enrolled.find("org");
  out.conversation = enrolled.find("conversation_id")->asString();
  return out;
}

CodexBridgeHarness::CodexBridgeHarness()
    : profileDir_(dir_.sub("home/profiles/p1")), workspace_(dir_.sub("workspace")), codex_(dir_.sub("codex-home")) {
  EXPECT_TRUE(platform::createDirectories(profileDir_, 0700).ok());
  EXPECT_TRUE(platform::createDirectories(workspace_, 0700).ok());
  EnrolledAgent agent = enrolAgent(service_);
  profile_ = std::move(agent.profile);
  conversation_ = std::move(agent.conversation);
}

bridges::CodexBridgeOptions CodexBridgeHarness::options(const std::string& sandbox) const {
  bridges::CodexBridgeOptions o;
  o.Workspace = workspace_;
  o.Conversation = conversation_;
  o.Sandbox = sandbox;
  o.Executable = fakeCodexPath();
  o.MCPName = "agent-quorvel-p1";
  o.CodexHome = codex_.path();
  o.Profile = "p1";
  o.ConversationScope = "explicit";
  o.ConversationIDs = {conversation_};
  o.DefaultConversation = true;
  o.Timeout = std::chrono::seconds(60);
  return o;
}

Result<std::unique_ptr<bridges::CodexBridge>> CodexBridgeHarness::open(const bridges::CodexBridgeOptions& options,
                                                                       Clock& clock) {
  AQ_ASSIGN(Client client, Client::make(profile_));
  return bridges::CodexBridge::open(std::move(client), profileDir_,
                                    [this](const std::string& line) { statusLines.push_back(line); }, options,
                                    clock);
}

bridges::CodexBridgeMessage CodexBridgeHarness::post(const std::string& text) {
  json::Value posted = service_.postAsHuman(conversation_, text);
  bridges::CodexBridgeMessage m;
  Status decoded = json::fromJSON(posted, m, json::kLenient);
  EXPECT_TRUE(decoded.ok()) << json::write(posted);
  return m;
}

std::vector<std::string> jsonStrings(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.items()) out.push_back(v.asString());
  return out;
}

json::Value payloadOfCall(const json::Value& call) {
  const json::Value* input = call.find("input");
  const std::string text = input != nullptr ? input->asString() : std::string();
  auto parsed = json::parse(std::string_view(text).substr(text.rfind('\n') + 1));
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : json::Value();
}

bridges::CodexBridge& CodexBridgeTest::open(const bridges::CodexBridgeOptions& options, Clock& clock) {
  Result<std::unique_ptr<bridges::CodexBridge>> b = h_.open(options, clock);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  bridge_ = std::move(b).value();
  h_.statusLines.clear();
  return *bridge_;
}

}  // namespace aq::testing
