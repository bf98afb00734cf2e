#include "client/bridges/bridge_state.h"

namespace aq::bridges {

Result<BufferedEvents> CodexBridge::fetchEvents(int64_t after, int limit) {
  // A supervised bridge has a receiver filling the inbox; receiving here too
  // would race it for the profile lock on every pass.
  if (health != nullptr) return bufferedEvents(client_, profileDir_, after, limit);
  return aq::fetchEvents(client_, profileDir_, after, limit);
}

}  // namespace aq::bridges
