// The MCP tool catalogue: the fixed table of tools through which an agent host
// reaches the operation table. Every tool is carried out by the operation of
// the same name; the table itself does no work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/json.h"
#include "client/base/json_record.h"

namespace aq {

// One MCP tool definition. The schema and the annotations are map objects
// (written with their keys in byte order); the record keeps its own order.
struct Tool {
  std::string name;         // lower snake case, unique, compared exactly
  std::string description;  // usage rules for the model
  json::Value inputSchema;  // {"type":"object","properties":{...},"additionalProperties":false[,"required":[...]]}
  json::Value annotations;  // readOnlyHint, destructiveHint, openWorldHint

  static const json::FieldTable<Tool>& jsonFields();
};

inline constexpr std::size_t kToolCount = 43;

// Every tool in table order. Each call builds new records, so a caller may
// keep or change what it gets without touching later calls.
std::vector<Tool> allTools();

// The management_write entry of the table, built afresh on every call.
Tool managementWriteTool();

// True when `name` is, byte for byte, the name of a tool of the table.
bool isToolName(std::string_view name);

}  // namespace aq
