/*
 * Enrols an agent over HTTP with a new invitation and turns the answer into a profile ready for
 * use. The ids sent are built from the name and written into the profile again, so both sides
 * agree: "a" gives device-a and instance-a.
 */
#include "testing/support/service_agents.h"

#include <gtest/gtest.h>

#include "client/core/api_client.h"
#include "testing/support/json_members.h"

namespace aq::testing {

ServiceAgent enrolServiceAgent(LocalService& svc, const std::string& name) {
  Profile anon;
  anon.ServerURL = svc.url();
  json::Value body = json::Value::object();
  body.set("invite_token", svc.createInvitation());
  body.set("enrollment_id", "enr-" + name);
  body.set("device_id", "device-" + name);
  body.set("instance_id", "instance-" + name);
  body.set("machine_name", "host");
  json::Value answer = json::Value::object();
  Status s = Client::make(anon).value().json("POST", "/v1/agent-enrollments", &body, &answer);
  EXPECT_TRUE(s.ok()) << s.error().message();
  ServiceAgent a;
  a.profile.ServerURL = svc.url();
  a.profile.Token = str(answer, "agent_token");
  a.profile.DeviceID = "device-" + name;
  a.profile.InstanceID = "instance-" + name;
  if (const json::Value* user = answer.find("user")) a.profile.User = *user;
  if (const json::Value* org = answer.find("org")) a.profile.Org = *org;
  // Read from the profile, so it has to follow the copy of the user object above.
  a.userID = str(a.profile.User, "id");
  a.direct = str(answer, "conversation_id");
  return a;
}

}  // namespace aq::testing
