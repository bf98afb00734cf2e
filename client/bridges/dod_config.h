// The DOD agent host's configuration patch: this executable as a
// standard-input MCP server of the host, or the DOD bridge plug-in beside the
// executable connected to the profile's conversations. The patch is printed
// in a document with notes for the operator and, when a DOD workspace is
// named, written there once into a dedicated file that is never replaced.
// Also the rule that builds an explicit conversation list from the command
// line, which the Codex bridge's options use as well.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/profile.h"

namespace aq::bridges {

// "invalid conversation ID"
extern const ErrorIdentity kErrInvalidConversationID;
// "mode must be mcp or bridge"
extern const ErrorIdentity kErrDodMode;
// "--conversation-scope must be all, explicit, all_direct or all_groups"
extern const ErrorIdentity kErrDodScope;
// "DOD bridge assets missing; unpack the full client ZIP next to the executable"
extern const ErrorIdentity kErrDodAssetsMissing;
// "bridge mode requires explicit --dod-workspace for agent execution scope"
extern const ErrorIdentity kErrDodWorkspaceRequired;
// "bridge requires --conversation-id"
extern const ErrorIdentity kErrDodConversationRequired;
// "dod workspace must be an existing directory"
extern const ErrorIdentity kErrDodWorkspaceNotDirectory;
// "dedicated patch already exists with different content; choose another
// workspace or review it manually"
extern const ErrorIdentity kErrDodPatchDiffers;

// The DOD patch document for the profile from the flags --mode,
// --dod-workspace, --conversation-scope, --conversation-id,
// --conversation-ids, --provider and --model; of the profile only its
// conversation is read. The only file it may write is the patch file in the
// workspace, created once and compared byte for byte on every later run.
Result<json::Value> dodConfig(std::string_view profileName, const std::string& profileDir,
                              const std::map<std::string, std::string>& flags, const Profile& profile);

// The host's MCP server name for the profile: "quorvel_" + the name while
// that has at most 32 bytes, else "quorvel_", the name's first 9 bytes, "_"
// and the first 6 bytes of the name's SHA-256 in lower-case hex.
std::string dodServerName(std::string_view profileName);

// A file URL for a local or network path, as the host's plug-in loader
// takes it: backslashes become slashes, "//server/share/..." names its
// server as the host, and the path is percent-encoded.
std::string fileURL(std::string_view path);

// The first identifier followed by the pieces of the comma-separated text,
// each trimmed of white space; empty ones are skipped and later repeats
// dropped (first occurrence kept, order kept). Every identifier must have at
// most 200 bytes and none of CR, LF, backslash, slash and NUL, else the whole
// list fails with kErrInvalidConversationID. The list may be empty.
Result<std::vector<std::string>> explicitConversationIDs(std::string_view first,
                                                         std::string_view commaSeparated);

}  // namespace aq::bridges
