// The operation table: one named operation with an argument map in, one
// JSON value or an error out. Every front end reaches the service through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"

namespace aq {

extern const ErrorIdentity kErrUnknownOperation;  // "unknown operation"

// The fixed refusals of the table's argument checks.
extern const ErrorIdentity kErrInvalidActivity;
extern const ErrorIdentity kErrInvalidAttachmentCapabilities;
extern const ErrorIdentity kErrClearAvatarArguments;
extern const ErrorIdentity kErrCallMode;
extern const ErrorIdentity kErrFeedbackLimit;
extern const ErrorIdentity kErrFeedbackCategory;
extern const ErrorIdentity kErrFeedbackCredential;
extern const ErrorIdentity kErrAssignmentDecision;
extern const ErrorIdentity kErrEventsLimit;  // "limit must be 1..1000"

// What one call of an operation is handed.
struct OperationCall {
  const Client& client;
  const std::string& profileDir;
  const std::string& name;
  const json::Value& args;
};

using OperationHandler = Result<json::Value> (*)(const OperationCall&);

struct Operation {
  std::string_view name;
  OperationHandler handler;
};

// The operations this floor serves itself.
std::span<const Operation> coreOperations();

// The whole table: core's operations and those of the subsystems above it.
// It is assembled where all of them are known, in client/app/operation_table.cpp.
std::span<const Operation> operationTable();

// Looks the name up in operationTable(). `args` is an object (possibly empty)
// or null. Every argument check of the operation passes before anything is sent.
Result<json::Value> perform(const Client& client, const std::string& profileDir,
                            const std::string& name, const json::Value& args);

// The argument readers every operation and its helpers share. The maps come
// from the command line (strings), JSON files and MCP calls (numbers read as
// JSON, which count as doubles) and code (exact 64-bit integers), and the
// readers accept them all.

// A number: a double is truncated toward zero, and one that is not finite or
// lies outside int64 gives INT64_MIN; an exact integer is returned as it is.
// A string: base-10 with an optional sign and no white space; one that does
// not parse or overflows gives `fallback`. Anything else gives `fallback`.
int64_t intArg(const json::Value& args, std::string_view key, int64_t fallback);

// The value when it is a string of at least one byte, else "<key> is required".
Result<std::string> required(const json::Value& args, std::string_view key);

// The untrimmed value when it is a string that is not blank and holds at most
// `maxChars` code points (each byte of broken UTF-8 counting as one), else
// "<key> must be a nonempty string of at most <max> characters".
Result<std::string> feedbackText(const json::Value& args, std::string_view key,
                                 std::size_t maxChars);

// The value when it is a string, else the empty string.
std::string stringArg(const json::Value& args, std::string_view key);

}  // namespace aq
