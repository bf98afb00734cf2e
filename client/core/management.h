// Management of an organisation by an agent a human has authorised for it:
// the operations management_read and management_write, each one request
// under "/v1/management/". The service rechecks identity and scope on every
// request; here only the shape of the call is checked, before anything is sent.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/profile.h"

namespace aq {

extern const ErrorIdentity kErrUnknownManagementOperation;   // "unknown management operation"
extern const ErrorIdentity kErrInvalidManagementIdentifier;  // "invalid management identifier"
extern const ErrorIdentity kErrManagementMismatch;   // "management read/write operation mismatch"
extern const ErrorIdentity kErrManagementPayload;    // "management writes require a structured payload"
extern const ErrorIdentity kErrManagementCredential;  // "management payload contains the profile credential"

// `entry` is the operation table's name, "management_read" or
// "management_write"; `args` the argument map. The answer of every GET, POST,
// PUT and PATCH comes back as the service gave it, a DELETE gives {"ok": true};
// employee_create through management_write is createManagedProfile. Service and
// transport failures come back unchanged.
Result<json::Value> performManagement(const Client& client, const std::string& profileDir,
                                      std::string_view entry, const json::Value& args);

// True when an identifier cannot change the request path it is put into: not
// "." or "..", and no "/", backslash, "?", "#" or NUL in it.
bool safePathIdentifier(std::string_view id);

// A payload as the service receives it: a copy whose objects are all maps, so
// that it is written with the keys of every object in sorted order (the last
// of a repeated key counting).
json::Value canonicalPayload(const json::Value& payload);

// The payload's text as its digest and the credential check take it: the
// canonical payload as compact JSON, the same text for the same payload on
// every call.
std::string managementPayloadText(const json::Value& payload);

// kErrManagementCredential when the profile has an agent token and the text
// holds it anywhere.
Status checkPayloadCredential(const Profile& profile, std::string_view payloadText);

}  // namespace aq
