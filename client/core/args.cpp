#include "client/core/args.h"

namespace aq {

namespace {

bool isFlagWord(const std::string& w) { return w.size() >= 2 && w[0] == '-' && w[1] == '-'; }

}  // namespace

std::string ParsedArgs::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

Result<ParsedArgs> parseArgs(const std::vector<std::string>& words) {
  ParsedArgs out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!isFlagWord(w)) {
      out.positional.push_back(w);
      continue;
    }
    std::string rest = w.substr(2);
    auto eq = rest.find('=');
    if (eq != std::string::npos) {
      out.flags[rest.substr(0, eq)] = rest.substr(eq + 1);
      continue;
    }
    if (rest == "help" || rest == "version" || rest == "install") {
      out.flags[rest] = "true";
      continue;
    }
    if (i + 1 >= words.size() || isFlagWord(words[i + 1])) {
      return Error::plain("--" + rest + " needs a value");
    }
    out.flags[rest] = words[++i];
  }
  return out;
}

}  // namespace aq
