/*
 * Builds the identity and guidelines documents that a scripted server returns, and offers helpers
 * to alter them. A test usually starts from validGuidelines, changes members through memberAt,
 * dropMember or setGuidelinesContent, and passes the result to serveIdentity. Changes made after
 * that call are not served.
 */
#include "testing/support/service_fixtures.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "client/base/crypto.h"

namespace aq::testing {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

json::Value validGuidelines(const std::string& userID, const std::string& orgID) {
  json::Value leader = json::Value::object();
  leader.set("status", "assigned");
  leader.set("relationship", "source_organization_manager");
  leader.set("private_contact", "use_manager_organization_profile");
  leader.set("manager_id", "manager-1");
  leader.set("manager_org_id", "manager-org-1");
  leader.set("manager_name", "Mia <Lead> & Co");

  json::Value context = json::Value::object();
  context.set("user_id", userID);
  context.set("org_id", orgID);
  context.set("issued_by", "service");
  context.set("leader_context", std::move(leader));

  json::Value doc = json::Value::object();
  doc.set("policy_id", "digital-employee-basics");
  doc.set("version", "2024.06-r1");
  doc.set("content_url", "https://docs.example/guidelines");
  doc.set("scope", "basic_conduct");
  doc.set("business_role_status", "not_configured");
  doc.set("business_training", "confirm_privately_with_manager");
  doc.set("claim_scope", "guidelines_delivered_not_training_certification");
  doc.set("context", std::move(context));
  // Sets content and sha256 together. Setting content directly through doc.set would leave the old
  // digest, which is how a test can make a mismatch.
  setGuidelinesContent(doc, "# Conduct\nBe kind & precise.\nAnswer <in the thread>.\n");
  return doc;
}

void setGuidelinesContent(json::Value& doc, std::string_view content) {
  doc.set("content", std::string(content));
  // The digest covers the raw text, before JSON escaping.
  doc.set("sha256", sha256Hex(content));
}

// For {"context", "leader_context"} it steps into context, then leader_context, adding an empty
// object for a key that is missing. An empty path gives doc itself.
json::Value& memberAt(json::Value& doc, std::initializer_list<std::string_view> path) {
  json::Value* at = &doc;
  for (std::string_view key : path) {
    json::Value* next = at->isObject() ? at->find(key) : nullptr;
    at = next != nullptr ? next : &at->set(std::string(key), json::Value::object());
  }
  return *at;
}

void dropMember(json::Value& obj, std::string_view key) {
  // Goes through the member list, so repeated keys are all removed.
  std::erase_if(obj.members(), [&](const json::Member& m) { return m.key == key; });
}

void serveIdentity(TestServer& server, const json::Value& user, const json::Value& org,
                   const json::Value& guidelines) {
  json::Value me = json::Value::object();
  me.set("user", user);
  me.set("org", org);
  // Rendered once here and captured by value, so the handlers do not depend on the caller's
  // objects staying alive.
  std::string meText = json::write(me);
  std::string docText = json::write(guidelines);
  server.on("GET", "/v1/me", [meText](const ReceivedRequest&) { return Reply::json(200, meText); });
  server.on("GET", "/v1/employee-guidelines",
            [docText](const ReceivedRequest&) { return Reply::json(200, docText); });
}

}  // namespace aq::testing
