// The enrolled identity of one agent on one machine, and its file "profile.json".
#pragma once

#include <cstddef>
#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"

namespace aq {

// "profile unavailable; run setup first"
extern const ErrorIdentity kProfileUnavailable;
// "enrollment incomplete; repeat setup using the same profile"
extern const ErrorIdentity kEnrollmentIncomplete;
// "assignment enrollment incomplete; retry assignment_join from the original
// profile using the same assignment_id and new_profile"
extern const ErrorIdentity kAssignmentEnrollmentIncomplete;

inline constexpr const char* kProfileFileName = "profile.json";
// A profile holds a token, identifiers and two identity records: a file
// larger than this is not one of ours.
inline constexpr std::size_t kProfileMaxBytes = 1u << 20;

struct Profile {
  std::string ServerURL;
  std::string Token;
  std::string InviteToken;
  std::string EnrollmentID;
  std::string AssignmentID;
  std::string SourceUserID;
  std::string SourceOrgID;
  std::string DeviceID;
  std::string InstanceID;
  std::string MachineName;
  json::Value User;  // the service's user record, as received
  json::Value Org;   // the service's organisation record, as received
  // The employee guidelines' leader context: kept for this process only and
  // never written to the file.
  json::Value LeaderContext;
  std::string ConversationID;
  bool SelfTestRequired = false;

  bool enrolled() const { return !Token.empty(); }

  static const json::FieldTable<Profile>& jsonFields();
};

// Reads dir/"profile.json" (a regular file reached without a link, at most
// kProfileMaxBytes) into a fresh profile. Unknown keys are ignored and keys
// match regardless of letter case. On a read or decode error, out keeps
// whatever was decoded; a missing file gives the system's not-found error
// (platform::isNotFound).
Status loadProfile(const std::string& dir, Profile& out);

// The `id` member of the profile's user or organisation record when it is a
// string, else the empty string: the identity the local records bind to.
std::string recordID(const json::Value& record);

// The enrolled profile of dir, or one of the three fixed errors above.
Result<Profile> requireProfile(const std::string& dir);

}  // namespace aq
