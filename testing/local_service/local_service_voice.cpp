// The service's side of the voice bridge: audio sessions that a voice
// runtime announces and the bridge releases when it stops.
#include <utility>

#include "client/base/patterns.h"
#include "testing/local_service/local_service_state.h"

namespace aq::testing::emulator {

std::pair<int, std::string> ServiceState::audioSession(const Agent& agent, const json::Value& body,
                                                       json::Value& answer) {
  const json::Value* id = body.find("runtime_id");
  const json::Value* ready = body.find("ready");
  if (!id || !id->isString() || !matches(Pattern::kRuntimeID, id->asString())) {
    return {400, "runtime_id must match [A-Za-z0-9_-]{16,128}"};
  }
  if (!ready || !ready->isBool()) return {400, "ready must be true or false"};

  json::Value record = object({{"agent_id", agent.userId},
                               {"runtime_id", id->asString()},
                               {"ready", ready->asBool()},
                               {"updated_at", nowText()}});
  json::Value* existing = nullptr;
  for (auto& s : audioSessions) {
    const json::Value* a = s.find("agent_id");
    const json::Value* r = s.find("runtime_id");
    if (a && r && a->asString() == agent.userId && r->asString() == id->asString()) existing = &s;
  }
  if (existing) {
    *existing = record;
  } else {
    audioSessions.push_back(record);
  }
  answer = object({{"runtime_id", *record.find("runtime_id")},
                   {"ready", *record.find("ready")},
                   {"updated_at", *record.find("updated_at")}});
  return {200, {}};
}

}  // namespace aq::testing::emulator
