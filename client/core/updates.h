// Client update checks and the update-aware road into the operation table.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/update_check.h"
#include "client/core/update_monitor.h"
#include "client/core/update_state.h"

namespace aq {

extern const ErrorIdentity kErrNotifyArgument;  // "notify must be true or false"

// The command line's and the MCP tools' road into the table: the update
// operations and conversation creation are answered here, everything else by
// perform(), and a successful "status" also carries "client_update".
Result<json::Value> performWithUpdates(const Client& client, const std::string& profileDir,
                                       const std::string& name, const json::Value& args);

// A successful object result gains "client_update", the cached update status
// of the profile (no lock, no network); anything else passes unchanged.
Result<json::Value> withUpdateStatus(Result<json::Value> result, const Client& client,
                                     const std::string& profileDir);

}  // namespace aq
