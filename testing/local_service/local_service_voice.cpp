// The service's side of the voice bridge: audio sessions that a voice
// runtime announces and the bridge releases when it stops.
#include <utility>

#include "client/base/patterns.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

// POST /v1/agent-audio-session {runtime_id, ready}: records the session's
// readiness.
Answer audioSession(ServiceState& st, Call& c) {
  const Agent& agent = *c.agent;
  const json::Value& body = c.body;
  const json::Value* id = body.find("runtime_id");
  const json::Value* ready = body.find("ready");
  if (!id || !id->isString() || !matches(Pattern::kRuntimeID, id->asString())) {
    return invalid("runtime_id must match [A-Za-z0-9_-]{16,128}");
  }
  if (!ready || !ready->isBool()) return invalid("ready must be true or false");

  json::Value record = object({{"agent_id", agent.userId},
                               {"runtime_id", id->asString()},
                               {"ready", ready->asBool()},
                               {"updated_at", nowText()}});
  json::Value* existing = nullptr;
  for (auto& s : st.audioSessions) {
    const json::Value* a = s.find("agent_id");
    const json::Value* r = s.find("runtime_id");
    if (a && r && a->asString() == agent.userId && r->asString() == id->asString()) existing = &s;
  }
  if (existing) {
    *existing = record;
  } else {
    st.audioSessions.push_back(record);
  }
  return ok(object({{"runtime_id", *record.find("runtime_id")},
                    {"ready", *record.find("ready")},
                    {"updated_at", *record.find("updated_at")}}));
}

}  // namespace

void addVoiceRoutes(const AddRoute& add) { add("POST", "/v1/agent-audio-session", audioSession); }

}  // namespace aq::testing::emulator
