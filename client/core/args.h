// Word splitting of the command line: positional words and flags.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/base/error.h"

namespace aq {

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;  // later occurrences replace earlier ones

  // The flag's value, or empty when absent.
  std::string flag(const std::string& name) const;
  bool has(const std::string& name) const { return flags.count(name) != 0; }
};

Result<ParsedArgs> parseArgs(const std::vector<std::string>& words);

}  // namespace aq
