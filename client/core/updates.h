// Client update checks and the update-aware road into the operation table.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"

namespace aq {

// The command line's and the MCP tools' road into the table.
Result<json::Value> performWithUpdates(const Client& client, const std::string& profileDir,
                                       const std::string& name, const json::Value& args);

}  // namespace aq
