// The organisation's employee guidelines: fetched anew for every use, verified
// strictly against fixed scope words, the leader relationship, their digest and
// the identity they were issued for, and rendered as instructions for hosts.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/core/profile.h"

namespace aq {

extern const ErrorIdentity kErrGuidelinesDocument;         // "invalid employee guidelines document"
extern const ErrorIdentity kErrGuidelinesScope;            // "... scope or authenticated context"
extern const ErrorIdentity kErrGuidelinesLeaderContext;    // "invalid authenticated employee leader context"
extern const ErrorIdentity kErrGuidelinesLeaderIncomplete;  // "assigned employee leader is incomplete"
extern const ErrorIdentity kErrGuidelinesLeaderUnassigned;  // "unassigned ... contains a manager identity"
extern const ErrorIdentity kErrGuidelinesDigest;           // "employee guidelines SHA256 verification failed; ..."
extern const ErrorIdentity kErrGuidelinesIdentity;         // "... differs from the current authenticated employee or organization"
extern const ErrorIdentity kErrGuidelinesOrgInconsistent;  // "authenticated employee organization is inconsistent"
extern const ErrorIdentity kErrGuidelinesProvenance;       // "employee guidelines provenance differs ..."

struct EmployeeGuidelines {
  std::string PolicyID;
  std::string Version;
  std::string Content;
  std::string SHA256;
  std::string ContentURL;  // never fetched
  std::string Scope;
  std::string BusinessRoleStatus;
  std::string BusinessTraining;
  std::string ClaimScope;
  json::Value Context;  // an object; members we do not read pass through untouched

  static const json::FieldTable<EmployeeGuidelines>& jsonFields();
};

// GET /v1/employee-guidelines and every check of the document itself. A
// transport or service error comes back unchanged.
Result<EmployeeGuidelines> employeeGuidelines(const Client& client);

// employeeGuidelines, then the document must have been issued for the
// employee and organisation of `profile` (just refreshed by currentIdentity)
// with the same home organisation and source agent.
Result<EmployeeGuidelines> employeeGuidelinesForIdentity(const Client& client, const Profile& profile);

// The context's "leader_context" when it is an object, else null.
json::Value leaderContextOf(const EmployeeGuidelines& guidelines);

// The guidelines text for hosts; callers pass the fields of a verified record.
std::string guidelinesInstructions(const std::string& policyID, const std::string& version,
                                   const std::string& content, const std::string& sha256,
                                   const std::string& contentURL, const std::string& scope,
                                   const std::string& businessRoleStatus,
                                   const std::string& businessTraining,
                                   const std::string& claimScope, const json::Value& context);

// The leader paragraph for hosts; anything but an object renders as null.
std::string leaderContextInstructions(const json::Value& leaderContext);

// The full instructions of a host for this profile: the identity text, a
// blank line, the leader paragraph, a blank line, the guidelines text.
std::string hostInstructions(const Profile& profile, const EmployeeGuidelines& guidelines);

}  // namespace aq
