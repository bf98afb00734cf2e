#include "client/core/updates.h"

#include "client/core/cli.h"
#include "client/core/operations.h"

namespace aq {

Result<json::Value> performWithUpdates(const Client& client, const std::string& profileDir,
                                       const std::string& name, const json::Value& args) {
  if (name == "update_check" || name == "update_decision") return notAvailable(name);
  return perform(client, profileDir, name, args);
}

}  // namespace aq
