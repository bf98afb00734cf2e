// The DOD agent host's configuration. For now: the rule that builds an
// explicit conversation list from the command line, which the Codex bridge's
// options use as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"

namespace aq::bridges {

// "invalid conversation ID"
extern const ErrorIdentity kErrInvalidConversationID;

// The first identifier followed by the pieces of the comma-separated text,
// each trimmed of white space; empty ones are skipped and later repeats
// dropped (first occurrence kept, order kept). Every identifier must have at
// most 200 bytes and none of CR, LF, backslash, slash and NUL, else the whole
// list fails with kErrInvalidConversationID. The list may be empty.
Result<std::vector<std::string>> explicitConversationIDs(std::string_view first,
                                                         std::string_view commaSeparated);

}  // namespace aq::bridges
