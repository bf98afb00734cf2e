#include "client/bridges/bridge_state.h"

namespace aq::bridges {

namespace {
const ErrorIdentity kErrUnbuilt{"the Codex message loop is not available in this build"};
}

Status CodexBridge::poll(const std::shared_ptr<CancelToken>&) { return Error::fixed(kErrUnbuilt); }
Result<CodexBatch> CodexBridge::collectBatch(const std::shared_ptr<CancelToken>&, const Event&,
                                             const CodexBridgeMessage&) {
  return Error::fixed(kErrUnbuilt);
}
Status CodexBridge::finishPending(const std::shared_ptr<CancelToken>&, bool) { return Error::fixed(kErrUnbuilt); }

}  // namespace aq::bridges
