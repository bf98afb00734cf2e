#include "client/bridges/bridge_state.h"

namespace aq::bridges {

namespace {
const ErrorIdentity kErrUnbuilt{"Codex readiness is not available in this build"};
}

Status CodexBridge::probeReplyReadiness(const std::shared_ptr<CancelToken>&) { return Error::fixed(kErrUnbuilt); }
Status CodexBridge::runStartupSelfTest(const std::shared_ptr<CancelToken>&) { return Error::fixed(kErrUnbuilt); }
Status CodexBridge::recoverAfterBusinessTimeout(const std::shared_ptr<CancelToken>&) { return Error::fixed(kErrUnbuilt); }

}  // namespace aq::bridges
