// Process entry, word splitting and the command dispatcher.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq {

// The service URL used when no --server is given.
extern const char* const kDefaultServerURL;

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;  // later occurrences replace earlier ones

  // The flag's value, or empty when absent.
  std::string flag(const std::string& name) const;
  bool has(const std::string& name) const { return flags.count(name) != 0; }
};

Result<ParsedArgs> parseArgs(const std::vector<std::string>& words);

// One compact JSON line without HTML escaping.
Status printJSON(std::ostream& out, const json::Value& value);

// "<command> is not available in this build": the answer of every command
// and operation whose subsystem this build does not carry yet.
Error notAvailable(const std::string& command);

// The dispatcher: everything a command prints goes to `out`.
Status run(const std::vector<std::string>& words, std::istream& in, std::ostream& out);

// Builds the operation argument map of the generic route from the flags.
Result<json::Value> genericArguments(const ParsedArgs& args);
// The operation name of the generic route for the command word.
Result<std::string> genericOperationName(const ParsedArgs& args);

}  // namespace aq
