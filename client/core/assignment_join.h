// Enrolments without an invitation, each into a new profile beside the
// current one: an original employee joining a customer seat (assignment_join)
// and an authorised manager creating an agent employee (employee_create through
// management_write). Both save their random identifiers in a checkpoint under
// the destination's profile lock before the request, send the same identifiers
// on every retry, check the answer against them before a token is stored, and
// keep the checkpoint when anything fails.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"

namespace aq {

// Assignment join refusals.
extern const ErrorIdentity kErrJoinSameProfile;        // "assignment requires a separate new profile; ..."
extern const ErrorIdentity kErrJoinNotOriginal;        // "only the original employee profile can claim ..."
extern const ErrorIdentity kErrJoinDestinationTaken;   // "destination profile already exists or is unreadable; ..."
extern const ErrorIdentity kErrJoinOtherIdentity;      // "destination profile already exists for another identity; ..."
extern const ErrorIdentity kErrJoinSeatChanged;        // "saved assignment no longer matches ..."
extern const ErrorIdentity kErrJoinBadCheckpoint;      // "invalid assignment recovery checkpoint; ..."
extern const ErrorIdentity kErrJoinInvalidAnswer;      // "invalid assignment response; ..."
extern const ErrorIdentity kErrJoinOtherServer;        // "assignment returned a different canonical server; ..."

// Employee creation refusals.
extern const ErrorIdentity kErrCreateOrgIdentifier;    // "invalid organization identifier"
extern const ErrorIdentity kErrCreatePayload;          // "employee creation requires a structured payload"
extern const ErrorIdentity kErrCreateEntropy;          // "the client privately generates and saves ..."
extern const ErrorIdentity kErrCreateKind;             // "managed profiles require kind=agent"
extern const ErrorIdentity kErrCreateCreatorUnknown;   // "employee creator identity unavailable"
extern const ErrorIdentity kErrCreateSameProfile;      // "employee creation requires a separate profile"
extern const ErrorIdentity kErrCreateDestinationTaken; // "destination profile already exists; ..."
extern const ErrorIdentity kErrCreateOtherOperation;   // "destination belongs to another operation or ..."
extern const ErrorIdentity kErrCreateInvalidAnswer;    // "invalid employee enrollment response; ..."
extern const ErrorIdentity kErrCreateIdentityChanged;  // "destination identity changed; ..."
extern const ErrorIdentity kErrCreateProfileUnreadable;  // "destination profile unreadable; ..."
extern const ErrorIdentity kErrCreateVerification;     // "employee identity verification failed; ..."

// The checkpoint file of an employee creation in the destination directory.
inline constexpr const char* kManagementCreationFile = "management-creation.json";

// What ties a destination to the one creation that may resume it, and the
// identifiers that creation sends on every attempt. Every field is written.
struct ManagementCreationCheckpoint {
  std::string ServerURL;
  std::string ActorID;  // the creating user
  std::string OrgID;
  std::string RequestID;
  std::string Digest;  // managementPayloadHash of the payload text
  std::string EnrollmentID;
  std::string DeviceID;
  std::string InstanceID;
  std::string MachineName;

  static const json::FieldTable<ManagementCreationCheckpoint>& jsonFields();
};

// Lower-case hex SHA-256 of the bytes.
std::string managementPayloadHash(std::string_view bytes);

// `args`: assignment_id and new_profile. The seat becomes the profile
// new_profile with its own token and identifiers; the current profile is only
// read through its client. A finished seat is re-verified, never joined again.
Result<json::Value> joinAssignment(const Client& client, const std::string& profileDir,
                                   const json::Value& args);

// `args`: new_profile, org_id and payload (with request_id and kind "agent").
// The new employee's token is kept in new_profile alone and is part of no
// result; no host is started.
Result<json::Value> createManagedProfile(const Client& client, const std::string& profileDir,
                                         const json::Value& args);

}  // namespace aq
