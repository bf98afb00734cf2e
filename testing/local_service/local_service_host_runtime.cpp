// The service's side of a running host: the auto-reply lease (expiring on
// the real clock), runtime metadata, weekly usage and token usage counted
// once per usage_id.
#include <chrono>
#include <string>
#include <utility>

#include "client/base/patterns.h"
#include "client/base/time.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

// Records what a running host reports, as JSON entries in the service state that carry the agent's
// id, and answers from them. Leases and token usage are looked up by agent and id, so a repeated
// report updates its entry, while metadata reports are simply appended. The weekly figure isn't
// stored but summed from the token usage entries on each request. The agent routes go through
// gated and use c.agent; the control route changes the limit and extras that the weekly answer
// shows.
TimePoint realNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Answer replySession(ServiceState& st, Call& c) {
  const Agent& agent = *c.agent;
  std::string id = findMember(c.body, "runtime_id");
  const json::Value* ready = c.body.find("ready");
  if (!matches(Pattern::kRuntimeID, id)) return refuse(400, "invalid_runtime_id");
  if (!ready || !ready->isBool()) return refuse(400, "invalid_request", "ready must be a boolean");
  // The lease lapses two minutes after each claim, by the service's own clock.
  std::string expires = ready->asBool() ? formatRFC3339Nano(realNow() + std::chrono::seconds(120)) : "";
  // One lease exists per agent and runtime_id. A repeated claim renews it in place, and two
  // runtimes of one agent hold separate leases.
  json::Value* lease = nullptr;
  for (auto& l : st.replyLeases) {
    if (sameAgent(l, agent) && findMember(l, "runtime_id") == id) lease = &l;
  }
  if (!lease) {
    st.replyLeases.push_back(object({{"agent_id", agent.userId}, {"runtime_id", id}, {"claims", 0}}));
    lease = &st.replyLeases.back();
  }
  lease->set("ready", ready->asBool());
  lease->set("expires_at", expires);
  // Counts claims, not calls: the first ready report raises the new lease from 0 to 1, while ready
  // = false clears the expiry and leaves the count alone.
  if (ready->asBool()) lease->set("claims", *lease->find("claims")->asInt64() + 1);
  return ok(object({{"runtime_id", id}, {"auto_reply_ready", ready->asBool()}, {"expires_at", expires}}));
}

Answer runtimeMetadata(ServiceState& st, Call& c) {
  json::Value record = object({{"agent_id", c.agent->userId}});
  for (const char* key : {"host_name", "host_version", "model", "model_source"}) {
    const json::Value* v = c.body.find(key);
    if (!v || !v->isString()) return refuse(400, "invalid_request", std::string(key) + " is required");
    record.set(key, *v);
  }
  std::string at = nowText();
  record.set("reported_at", at);
  // Reached after all four members have passed, so a refused report leaves nothing behind. Earlier
  // reports are kept.
  st.runtimeReports.push_back(record);
  return ok(object({{"ok", true}, {"reported_at", at}}));
}

Answer weeklyUsage(ServiceState& st, Call& c) {
  // Stored on first use so that the week doesn't slide with each request. Starting 24 hours back
  // puts the reset 7 - 1 = 6 days after that first request.
  if (st.weekStart.empty()) st.weekStart = formatRFC3339(realNow() - std::chrono::hours(24));
  long long used = 0;
  for (const auto& u : st.tokenUsage) {
    if (!sameAgent(u, *c.agent)) continue;
    const json::Value* total = u.find("body")->find("total_tokens");
    // An entry without an integer total_tokens adds nothing.
    if (total && total->asInt64()) used += *total->asInt64();
  }
  auto start = parseRFC3339(st.weekStart);
  json::Value answer = object({{"used_tokens", used},
                               {"limit_tokens", static_cast<long long>(st.weeklyLimitTokens)},
                               {"week_start", st.weekStart},
                               {"resets_at", formatRFC3339(*start + std::chrono::hours(24 * 7))}});
  // Applied last, so an extra member named like a computed one, say used_tokens, replaces it.
  for (const auto& m : st.weeklyExtra.members()) answer.set(m.key, m.value);
  return ok(std::move(answer));
}

Answer tokenUsage(ServiceState& st, Call& c) {
  std::string id = findMember(c.body, "usage_id");
  if (id.empty()) return refuse(400, "invalid_request", "usage_id is required");
  for (auto& u : st.tokenUsage) {
    if (sameAgent(u, *c.agent) && findMember(u, "usage_id") == id) {
      // The first body stays and only the post count grows: the same usage_id sent twice with 100
      // tokens adds 100 to the week, not 200.
      u.set("posts", *u.find("posts")->asInt64() + 1);
      return ok(object({{"ok", true}, {"duplicate", true}}));
    }
  }
  st.tokenUsage.push_back(object({{"agent_id", c.agent->userId}, {"usage_id", id}, {"body", c.body}, {"posts", 1}}));
  return ok(object({{"ok", true}}));
}

// Sets the weekly limit and the extra members of the weekly-usage answer.
Answer controlWeeklyUsage(ServiceState& st, Call& c) {
  // Members that are missing or of the wrong type are ignored, not refused. A valid extra replaces
  // the previous one whole, so an empty object clears it.
  if (const json::Value* limit = c.body.find("limit_tokens"); limit && limit->asInt64()) {
    st.weeklyLimitTokens = *limit->asInt64();
  }
  if (const json::Value* extra = c.body.find("extra"); extra && extra->isObject()) st.weeklyExtra = *extra;
  return ok(st.selftestSnapshot());
}

}  // namespace

void addHostRuntimeRoutes(const AddRoute& add) {
  add("POST", "/v1/agent-reply-session", gated(replySession));
  add("POST", "/v1/agent-runtime-metadata", gated(runtimeMetadata));
  add("GET", "/v1/agents/me/weekly-usage", gated(weeklyUsage));
  add("POST", "/v1/agents/me/token-usage", gated(tokenUsage));
  add("POST", "/_emulator/weekly-usage", controlWeeklyUsage);
}

}  // namespace aq::testing::emulator
