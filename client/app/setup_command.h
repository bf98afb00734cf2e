// The `setup` command: enrolment, then the configurations of the hosts that
// will run the agent.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "client/base/error.h"
#include "client/core/args.h"

namespace aq {

extern const ErrorIdentity kErrSetupAgentWord;          // "--agent must be generic, dod or codex"
extern const ErrorIdentity kErrInvitationFileTooLarge;  // "invitation file is too large"

// The variable that carries the invitation when no --invite-file is given.
inline constexpr const char* kInviteEnvVar = "AGENT_QUORVEL_INVITE";
inline constexpr std::size_t kInvitationFileLimit = 4096;

// --agent, the invitation from --invite-file or AGENT_QUORVEL_INVITE,
// enrolment, then one JSON line with the MCP entry, the refreshed identity and
// the employee guidelines. The token is never printed.
Status runSetupCommand(const ParsedArgs& args, const std::string& profileName,
                       const std::string& dir, const std::string& server, std::ostream& out);

}  // namespace aq
