#include "client/bridges/bridge_state.h"

namespace aq::bridges {

namespace {
const ErrorIdentity kErrUnbuilt{"Codex execution is not available in this build"};
}

Result<std::string> CodexBridge::executeModeBatch(const std::shared_ptr<CancelToken>&,
                                                  const std::vector<CodexBridgeMessage>&, bool) {
  return Error::fixed(kErrUnbuilt);
}
Result<std::string> CodexBridge::feedbackMCPOverride(bool) const { return Error::fixed(kErrUnbuilt); }
std::vector<std::string> CodexBridge::codexEnvironment() const { return {}; }

}  // namespace aq::bridges
