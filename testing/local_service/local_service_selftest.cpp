// The service's side of the onboarding self-test: a test started once per
// client_test_id, with its challenge event, and completed by its reply.
#include <string>
#include <utility>

#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

// The gate is looked up on the state at each call, so one installed after the routes were added
// still applies. With no gate set, the request goes straight to fn.
RouteFn gated(RouteFn fn) {
  return [fn = std::move(fn)](ServiceState& st, Call& c) {
    if (st.selftestGate && !st.selftestGate(c.req.method, c.req.path)) return refuse(503, "unavailable");
    return fn(st, c);
  };
}

bool sameAgent(const json::Value& record, const Agent& agent) { return findMember(record, "agent_id") == agent.userId; }

json::Value ServiceState::selftestSnapshot() const {
  return object({{"self_tests", json::Value::array(selfTests)},
                 {"reply_leases", json::Value::array(replyLeases)},
                 {"runtime_reports", json::Value::array(runtimeReports)},
                 {"token_usage", json::Value::array(tokenUsage)},
                 {"weekly_limit_tokens", static_cast<long long>(weeklyLimitTokens)}});
}

namespace {

// The three finds are dereferenced unchecked, so each record must carry id, event_id and state, as
// start writes them. The prompt, the reply and the confirmations stay out of the answer.
json::Value metadata(const json::Value& test) {
  json::Value m = object({{"id", *test.find("id")},
                          {"event_id", *test.find("event_id")},
                          {"state", *test.find("state")}});
  // A pending test stores completed_at as an empty string, so the key appears only once the test
  // has passed.
  if (std::string at = findMember(test, "completed_at"); !at.empty()) m.set("completed_at", at);
  return m;
}

// The caller's test of the first path parameter.
json::Value* ownTest(ServiceState& st, const Call& c) {
  // Another agent's test gives null just like an unknown id, so callers answer 404 for both. The
  // pointer leads into a vector and lasts only until a test is added.
  json::Value* test = nullptr;
  for (auto& t : st.selfTests) {
    if (sameAgent(t, *c.agent) && findMember(t, "id") == c.params[0]) test = &t;
  }
  return test;
}

Answer start(ServiceState& st, Call& c) {
  const Agent& agent = *c.agent;
  std::string key = findMember(c.body, "client_test_id");
  if (key.empty()) return refuse(400, "invalid_request", "client_test_id is required");
  // A repeated key answers 200 with the test's current state and adds no second event. Two agents
  // may use the same key, since the agent is compared too.
  for (const auto& t : st.selfTests) {
    if (sameAgent(t, agent) && findMember(t, "client_test_id") == key) return ok(metadata(t));
  }
  // Numbers run across all agents: with two tests stored, the next is selftest_3. They stay unique
  // only while records are never removed.
  std::string id = "selftest_" + std::to_string(st.selfTests.size() + 1);
  std::string prompt = "Onboarding self-test " + id + ": reply with one short sentence.";
  Event e;
  e.id = st.nextEventId++;
  e.type = "agent.self_test";
  e.data = object({{"test_id", id}, {"prompt", prompt}});
  e.createdAt = nowText();
  e.audience.insert(agent.userId);
  // Built before the event is moved into the list, because it reads e.id.
  json::Value test = object({{"agent_id", agent.userId},
                             {"id", id},
                             {"client_test_id", key},
                             {"event_id", static_cast<long long>(e.id)},
                             {"state", "pending"},
                             {"prompt", prompt},
                             {"reply", ""},
                             {"completed_at", ""},
                             {"confirmations", 0}});
  st.events.push_back(std::move(e));
  st.selfTests.push_back(test);
  return ok(metadata(test), 201);
}

Answer get(ServiceState& st, Call& c) {
  json::Value* test = ownTest(st, c);
  if (!test) return refuse(404, "self_test_not_found");
  return ok(metadata(*test));
}

Answer complete(ServiceState& st, Call& c) {
  json::Value* test = ownTest(st, c);
  if (!test) return refuse(404, "self_test_not_found");
  std::string reply = findMember(c.body, "reply");
  if (reply.empty()) return refuse(422, "empty_reply");
  // Repeating the stored reply answers 200 and leaves completed_at and confirmations alone; a
  // different reply gets 409. An empty reply was already refused with 422, even for a passed test.
  if (findMember(*test, "state") == "passed") {
    if (findMember(*test, "reply") != reply) return refuse(409, "self_test_already_passed");
    return ok(metadata(*test));
  }
  test->set("state", "passed");
  test->set("reply", reply);
  test->set("completed_at", nowText());
  // Goes from 0 to 1 and no further, since a passed test returns above.
  test->set("confirmations", *test->find("confirmations")->asInt64() + 1);
  return ok(metadata(*test));
}

Answer controlSnapshot(ServiceState& st, Call&) { return ok(st.selftestSnapshot()); }

}  // namespace

void addSelftestRoutes(const AddRoute& add) {
  add("POST", "/v1/agent-self-tests", gated(start));
  add("GET", "/v1/agent-self-tests/{id}", gated(get));
  add("POST", "/v1/agent-self-tests/{id}/complete", gated(complete));
  // Added without gated, so the snapshot still answers while the gate refuses the other routes.
  add("GET", "/_emulator/selftest", controlSnapshot);
}

}  // namespace aq::testing::emulator
