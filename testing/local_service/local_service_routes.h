// What the route files of the local service share: a request as a route sees
// it, the answer it gives, the small readers every route uses, and the one
// registration call of each route file. Routes run with the service's mutex
// held, on the state they are given.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json.h"
#include "testing/local_service/local_service_state.h"
#include "testing/support/test_server.h"

namespace aq::testing::emulator {

struct Answer {
  int status = 200;
  json::Value body;
  // Answers that are not JSON (the artefacts) carry their bytes here.
  std::optional<std::string> raw;
  std::string contentType = "application/json";
  Headers headers;
  // How long the answer waits after the request was carried out.
  std::chrono::milliseconds delay{0};
};

struct Call {
  const ReceivedRequest& req;
  std::vector<std::string> params;
  std::map<std::string, std::string> query;  // the first value of each key
  json::Value body = json::Value::object();
  Agent* agent = nullptr;  // set on every /v1/ route but enrolment
  User* user = nullptr;

  const std::string* q(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  }
};

Answer ok(json::Value body, int status = 200);
// {"error":{"code":code, "message":message when given}}
Answer refuse(int status, const std::string& code, const std::string& message = {});
Answer notFound();
Answer invalid(const std::string& message);
Answer conflict(const std::string& message);

// The string member, when it is a non-empty string.
std::optional<std::string> nonEmptyString(const json::Value& body, const char* key);
// An optional string member: absent or null give "", any other type fails.
bool optionalString(const json::Value& body, const char* key, std::string& out);
// The string member, or "" when it is missing or of another type.
std::string findMember(const json::Value& record, const char* key);
json::Value* findRecord(std::vector<json::Value>& records, std::string_view id);
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> allowed);

// A route of a route file: `pattern` as matchPathPattern takes it.
using RouteFn = std::function<Answer(ServiceState&, Call&)>;
using AddRoute = std::function<void(const char* method, const char* pattern, RouteFn fn)>;

// Files, history, attachment sessions, the attachment edge, the avatar and
// the edge's control endpoint (local_service_files.cpp). Forms and raw
// bytes reach these routes unparsed, in req.body.
void addFileRoutes(const AddRoute& add);
// Events of any kind and deleted conversations, the inbox's control
// endpoints (local_service_inbox.cpp).
void addInboxRoutes(const AddRoute& add);
// The bridge's delivery count, GET /_emulator/client-messages
// (local_service_bridge.cpp).
void addBridgeRoutes(const AddRoute& add);
// The management routes and their control endpoint (local_service_management.cpp).
void addManagementRoutes(const AddRoute& add);
// The audio session of a voice runtime (local_service_voice.cpp).
void addVoiceRoutes(const AddRoute& add);
// The onboarding self-test and the snapshot of its and the host runtime's
// records, GET /_emulator/selftest (local_service_selftest.cpp).
void addSelftestRoutes(const AddRoute& add);
// The auto-reply lease, runtime metadata, weekly and token usage, and the
// weekly limit's control endpoint (local_service_host_runtime.cpp).
void addHostRuntimeRoutes(const AddRoute& add);
// Credential hosts registered from their description, the record of signed
// requests and the probe routes of the signed transport
// (local_service_credential_hosts.cpp).
void addCredentialHostRoutes(const AddRoute& add);
// Secure-input requests with their signature checks, claim and completion,
// and the human's side: filling and cancelling a request
// (local_service_secure_inputs.cpp).
void addSecureInputRoutes(const AddRoute& add);
// Authorization sessions, credential connections, authorization requests,
// credential inputs, execution claims and completion reports, with the
// control endpoints that play the owner (local_service_authorization.cpp).
void addAuthorizationRoutes(const AddRoute& add);
// Scheduled mail jobs and rules, their claims and run reports, and the control
// endpoints that create them and read the runs (local_service_mail_jobs.cpp).
void addMailJobRoutes(const AddRoute& add);
// Whether a request carrying X-Credential-Host is signed by that registered
// host of the agent with its key and key version; records the ones that are.
bool hostSignatureValid(ServiceState& st, const Agent& agent, const ReceivedRequest& req);
// The self-test and host-runtime routes: fn, unless the test's selftestGate
// refuses the request, which then answers 503 "unavailable" with no effect.
RouteFn gated(RouteFn fn);
// Whether a record's agent_id is the agent's.
bool sameAgent(const json::Value& record, const Agent& agent);
// Lets an agent manage an organisation (its own when orgId is empty); the ids
// of every organisation it now manages, or null for an unknown agent or
// organisation.
json::Value authorizeManagement(ServiceState& st, const std::string& agentId, const std::string& orgId);

}  // namespace aq::testing::emulator
