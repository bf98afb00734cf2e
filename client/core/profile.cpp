/*
 * Reads a profile from its directory and turns one that cannot be used into a fixed error. The
 * field table ties the struct to its JSON keys for loading and saving alike; loadProfile decodes
 * through it, and requireProfile adds the test for a token. recordID is a separate helper for the
 * records a profile carries.
 */
#include "client/core/profile.h"

#include "client/core/storage.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kProfileUnavailable{"profile unavailable; run setup first"};
const ErrorIdentity kEnrollmentIncomplete{"enrollment incomplete; repeat setup using the same profile"};
const ErrorIdentity kAssignmentEnrollmentIncomplete{
    "assignment enrollment incomplete; retry assignment_join from the original profile using the same "
    "assignment_id and new_profile"};

const json::FieldTable<Profile>& Profile::jsonFields() {
  // The order here is the order of keys in the file. Fields marked Omit::Empty vanish when empty,
  // the other four are written regardless. A field missing from the table, as LeaderContext is, is
  // neither saved nor loaded.
  static const json::FieldTable<Profile> table{
      json::field("server_url", &Profile::ServerURL),
      json::field("agent_token", &Profile::Token, json::Omit::Empty),
      json::field("invite_token", &Profile::InviteToken, json::Omit::Empty),
      json::field("enrollment_id", &Profile::EnrollmentID, json::Omit::Empty),
      json::field("assignment_id", &Profile::AssignmentID, json::Omit::Empty),
      json::field("source_user_id", &Profile::SourceUserID, json::Omit::Empty),
      json::field("source_org_id", &Profile::SourceOrgID, json::Omit::Empty),
      json::field("device_id", &Profile::DeviceID),
      json::field("instance_id", &Profile::InstanceID),
      json::field("machine_name", &Profile::MachineName),
      json::field("user", &Profile::User, json::Omit::Empty),
      json::field("org", &Profile::Org, json::Omit::Empty),
      json::field("conversation_id", &Profile::ConversationID, json::Omit::Empty),
      json::field("self_test_required", &Profile::SelfTestRequired, json::Omit::Empty),
  };
  return table;
}

Status loadProfile(const std::string& dir, Profile& out) {
  // Without this reset a failed load would leave values of an earlier profile in out.
  out = Profile{};
  return loadJSON(platform::joinPath(dir, kProfileFileName), kProfileMaxBytes, out);
}

Result<Profile> requireProfile(const std::string& dir) {
  Profile p;
  // The cause stays out of the message: whatever went wrong, setup is the cure.
  if (!loadProfile(dir, p).ok()) return Error::fixed(kProfileUnavailable);
  if (!p.enrolled()) {
    // With "assignment_id" "a1" and an empty token the advice is to retry assignment_join; with
    // neither, to repeat setup.
    return Error::fixed(p.AssignmentID.empty() ? kEnrollmentIncomplete : kAssignmentEnrollmentIncomplete);
  }
  return p;
}

}  // namespace aq

namespace aq {

std::string recordID(const json::Value& record) {
  // A record that is null or otherwise no object is never searched, so it gives the empty string
  // just as a missing or non-string id does.
  const json::Value* id = record.isObject() ? record.find("id") : nullptr;
  return id && id->isString() ? id->asString() : std::string();
}

}  // namespace aq
