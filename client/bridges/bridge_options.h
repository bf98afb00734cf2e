// The options of one run of the Codex bridge, from the flags of the
// `codex-bridge` command. Every refusal comes before anything starts.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/core/api_client.h"

namespace aq::bridges {

struct CodexBridgeOptions {
  std::string Workspace;          // absolute, links resolved
  std::string Conversation;       // the primary conversation
  std::string Sandbox;            // read-only, workspace-write or danger-full-access
  std::string Executable;         // the native Codex executable
  std::string Model;              // empty: Codex's own choice
  std::string MCPName;            // codexMCPName of the profile
  std::string CodexHome;          // links resolved; empty when not given
  std::string Profile;
  std::string ConversationScope;  // all, explicit or all_direct
  std::vector<std::string> ConversationIDs;  // the primary first
  std::chrono::seconds Timeout{600};
  std::chrono::milliseconds MergeWindow{4000};  // 0: no merging
  bool DefaultConversation = false;  // the primary came from the profile
};

// The refusals, each a fixed error with the text shown.
extern const ErrorIdentity kErrScopeWord;          // "--conversation-scope must be all, explicit or all_direct"
extern const ErrorIdentity kErrInvalidProfile;     // "invalid profile"
extern const ErrorIdentity kErrWorkspaceRequired;  // "codex-bridge requires --workspace"
extern const ErrorIdentity kErrInvalidWorkspace;   // "invalid workspace"
extern const ErrorIdentity kErrWorkspaceNotDirectory;  // "workspace must be an existing directory"
extern const ErrorIdentity kErrSandboxWord;  // "--sandbox must be read-only, workspace-write or danger-full-access"
extern const ErrorIdentity kErrNoPrimaryConversation;  // "profile has no administrator conversation; ..."
extern const ErrorIdentity kErrTimeoutRange;       // "--timeout-seconds must be 1..3600"
extern const ErrorIdentity kErrMergeWindowRange;   // "--merge-window-ms must be 0..60000"
extern const ErrorIdentity kErrMergeMessagesWord;  // "--merge-messages must be true or false"
extern const ErrorIdentity kErrInvalidModel;       // "invalid model name"
extern const ErrorIdentity kErrCodexHomeFlag;      // "--codex-home must be an absolute existing directory"
// An invalid conversation id is kErrInvalidConversationID (dod_config.h); a
// Codex executable that cannot be resolved, the errors of codex_executable.h.

// Reads the flags (an empty value counts as absent) in a fixed order and stops
// at the first refusal. The client supplies the profile's conversation.
Result<CodexBridgeOptions> parseCodexBridgeOptions(const Client& client,
                                                   const std::string& profileName,
                                                   const std::map<std::string, std::string>& flags);

}  // namespace aq::bridges
