// The operation table: one named operation with an argument map in, one
// JSON value or an error out. Every front end reaches the service through it.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"

namespace aq {

extern const ErrorIdentity kErrUnknownOperation;  // "unknown operation"

// `args` is an object (possibly empty) or null.
Result<json::Value> perform(const Client& client, const std::string& profileDir,
                            const std::string& name, const json::Value& args);

}  // namespace aq
