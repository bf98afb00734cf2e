// The service's side of the host services: the onboarding self-test with its
// challenge event, the auto-reply lease (expiring on the real clock), runtime
// metadata, weekly usage and token usage counted once per usage_id.
#include <chrono>
#include <string>
#include <utility>

#include "client/base/patterns.h"
#include "client/base/time.h"
#include "testing/local_service/local_service_state.h"

namespace aq::testing::emulator {

namespace {

TimePoint realNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

json::Value errorBody(const std::string& code, const std::string& message) {
  json::Value err = object({{"code", code}});
  if (!message.empty()) err.set("message", message);
  return object({{"error", std::move(err)}});
}

std::string memberText(const json::Value& v, const char* key) {
  const json::Value* m = v.isObject() ? v.find(key) : nullptr;
  return m && m->isString() ? m->asString() : std::string();
}

bool sameAgent(const json::Value& record, const Agent& agent) {
  return memberText(record, "agent_id") == agent.userId;
}

json::Value metadata(const json::Value& test) {
  json::Value m = object({{"id", *test.find("id")},
                          {"event_id", *test.find("event_id")},
                          {"state", *test.find("state")}});
  if (std::string at = memberText(test, "completed_at"); !at.empty()) m.set("completed_at", at);
  return m;
}

}  // namespace

bool ServiceState::selftestAnswer(const Agent& agent, const std::string& method,
                                  const std::string& path, const json::Value& body, int& status,
                                  json::Value& answer) {
  auto fail = [&](int s, const std::string& code, const std::string& message = {}) {
    status = s;
    answer = errorBody(code, message);
    return true;
  };
  status = 200;
  if (selftestGate && !selftestGate(method, path)) return fail(503, "unavailable");
  const std::string testsPrefix = "/v1/agent-self-tests";

  if (method == "POST" && path == testsPrefix) {
    std::string key = memberText(body, "client_test_id");
    if (key.empty()) return fail(400, "invalid_request", "client_test_id is required");
    for (const auto& t : selfTests) {
      if (sameAgent(t, agent) && memberText(t, "client_test_id") == key) {
        answer = metadata(t);
        return true;
      }
    }
    std::string id = "selftest_" + std::to_string(selfTests.size() + 1);
    std::string prompt = "Onboarding self-test " + id + ": reply with one short sentence.";
    Event e;
    e.id = nextEventId++;
    e.type = "agent.self_test";
    e.data = object({{"test_id", id}, {"prompt", prompt}});
    e.createdAt = nowText();
    e.audience.insert(agent.userId);
    json::Value test = object({{"agent_id", agent.userId},
                               {"id", id},
                               {"client_test_id", key},
                               {"event_id", static_cast<long long>(e.id)},
                               {"state", "pending"},
                               {"prompt", prompt},
                               {"reply", ""},
                               {"completed_at", ""},
                               {"confirmations", 0}});
    events.push_back(std::move(e));
    selfTests.push_back(test);
    status = 201;
    answer = metadata(test);
    return true;
  }

  if (path.starts_with(testsPrefix + "/")) {
    std::string rest = path.substr(testsPrefix.size() + 1);
    bool complete = rest.ends_with("/complete");
    if (complete) rest.resize(rest.size() - std::string("/complete").size());
    json::Value* test = nullptr;
    for (auto& t : selfTests) {
      if (sameAgent(t, agent) && memberText(t, "id") == rest) test = &t;
    }
    if (!test) return fail(404, "self_test_not_found");
    if (method == "GET" && !complete) {
      answer = metadata(*test);
      return true;
    }
    if (method != "POST" || !complete) return fail(405, "method_not_allowed");
    std::string reply = memberText(body, "reply");
    if (reply.empty()) return fail(422, "empty_reply");
    if (memberText(*test, "state") == "passed") {
      if (memberText(*test, "reply") != reply) return fail(409, "self_test_already_passed");
      answer = metadata(*test);
      return true;
    }
    test->set("state", "passed");
    test->set("reply", reply);
    test->set("completed_at", nowText());
    test->set("confirmations", *test->find("confirmations")->asInt64() + 1);
    answer = metadata(*test);
    return true;
  }

  if (method == "POST" && path == "/v1/agent-reply-session") {
    std::string id = memberText(body, "runtime_id");
    const json::Value* ready = body.isObject() ? body.find("ready") : nullptr;
    if (!matches(Pattern::kRuntimeID, id)) return fail(400, "invalid_runtime_id");
    if (!ready || !ready->isBool()) return fail(400, "invalid_request", "ready must be a boolean");
    // The lease lapses two minutes after each claim, by the service's own clock.
    std::string expires = ready->asBool() ? formatRFC3339Nano(realNow() + std::chrono::seconds(120)) : "";
    json::Value* lease = nullptr;
    for (auto& l : replyLeases) {
      if (sameAgent(l, agent) && memberText(l, "runtime_id") == id) lease = &l;
    }
    if (!lease) {
      replyLeases.push_back(object({{"agent_id", agent.userId}, {"runtime_id", id}, {"claims", 0}}));
      lease = &replyLeases.back();
    }
    lease->set("ready", ready->asBool());
    lease->set("expires_at", expires);
    if (ready->asBool()) lease->set("claims", *lease->find("claims")->asInt64() + 1);
    answer = object({{"runtime_id", id}, {"auto_reply_ready", ready->asBool()}, {"expires_at", expires}});
    return true;
  }

  if (method == "POST" && path == "/v1/agent-runtime-metadata") {
    json::Value record = object({{"agent_id", agent.userId}});
    for (const char* key : {"host_name", "host_version", "model", "model_source"}) {
      const json::Value* v = body.isObject() ? body.find(key) : nullptr;
      if (!v || !v->isString()) return fail(400, "invalid_request", std::string(key) + " is required");
      record.set(key, *v);
    }
    std::string at = nowText();
    record.set("reported_at", at);
    runtimeReports.push_back(record);
    answer = object({{"ok", true}, {"reported_at", at}});
    return true;
  }

  if (method == "GET" && path == "/v1/agents/me/weekly-usage") {
    if (weekStart.empty()) weekStart = formatRFC3339(realNow() - std::chrono::hours(24));
    long long used = 0;
    for (const auto& u : tokenUsage) {
      if (!sameAgent(u, agent)) continue;
      const json::Value* total = u.find("body")->find("total_tokens");
      if (total && total->asInt64()) used += *total->asInt64();
    }
    auto start = parseRFC3339(weekStart);
    answer = object({{"used_tokens", used},
                     {"limit_tokens", static_cast<long long>(weeklyLimitTokens)},
                     {"week_start", weekStart},
                     {"resets_at", formatRFC3339(*start + std::chrono::hours(24 * 7))}});
    for (const auto& m : weeklyExtra.members()) answer.set(m.key, m.value);
    return true;
  }

  if (method == "POST" && path == "/v1/agents/me/token-usage") {
    std::string id = memberText(body, "usage_id");
    if (id.empty()) return fail(400, "invalid_request", "usage_id is required");
    for (auto& u : tokenUsage) {
      if (sameAgent(u, agent) && memberText(u, "usage_id") == id) {
        u.set("posts", *u.find("posts")->asInt64() + 1);
        answer = object({{"ok", true}, {"duplicate", true}});
        return true;
      }
    }
    tokenUsage.push_back(object({{"agent_id", agent.userId}, {"usage_id", id}, {"body", body}, {"posts", 1}}));
    answer = object({{"ok", true}});
    return true;
  }
  return false;
}

json::Value ServiceState::selftestSnapshot() const {
  return object({{"self_tests", json::Value::array(selfTests)},
                 {"reply_leases", json::Value::array(replyLeases)},
                 {"runtime_reports", json::Value::array(runtimeReports)},
                 {"token_usage", json::Value::array(tokenUsage)},
                 {"weekly_limit_tokens", static_cast<long long>(weeklyLimitTokens)}});
}

}  // namespace aq::testing::emulator
