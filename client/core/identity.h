// Who the agent is: the identity refreshed from the service, the identity
// section of a host's instructions, and the MCP server entry a host configures.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/profile.h"

namespace aq {

// "invalid profile name"
extern const ErrorIdentity kErrInvalidMCPProfileName;

// The string member key of an identity object; "" when obj is not an object or
// the member is missing or of another kind.
std::string identityString(const json::Value& obj, std::string_view key);

// GET /v1/me: a copy of the client's profile whose User and Org are the
// service's answer (absent members: null). Nothing is written. On failure the
// client's error comes back unchanged.
Result<Profile> currentIdentity(const Client& client);

// The eight identity strings (server_url, employee_id, employee_name,
// current_org_id, current_org_name, home_org_id, home_org_name,
// source_agent_id) from the profile's ServerURL, User and Org; a member that
// is missing or not a string gives "". Written with keys in ascending order.
json::Value identityContext(const Profile& profile);

// The identity section of a host's instructions: a fixed lead-in, the identity
// context as compact JSON (<, > and & escaped), then the fixed guidance text.
std::string identityInstructions(const Profile& profile);

// The MCP server entry for a profile: transport "stdio", this executable,
// arguments "mcp --profile NAME" and AGENT_QUORVEL_HOME set to the agent home
// (the parent of the parent of the absolute profile directory). It holds no
// credential.
Result<json::Value> standardMCPConfig(std::string_view profileName, const std::string& profileDir);

}  // namespace aq
