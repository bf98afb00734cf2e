// The service's side of credential hosts: an operator registers a host from
// the description that credential-host-describe prints, and every request a
// host signs is checked against the registered key before any route sees it.
// The probe routes prove the transport; the credential endpoints themselves
// belong elsewhere.
#include "client/base/encoding.h"
#include "client/base/patterns.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

// POST /_emulator/credential-hosts {the description}: registers the host with
// key version expected_version + 1.
Answer registerHost(ServiceState& st, Call& c) {
  auto id = nonEmptyString(c.body, "id");
  auto agentId = nonEmptyString(c.body, "agent_id");
  auto signingKey = nonEmptyString(c.body, "signing_key");
  auto fingerprint = nonEmptyString(c.body, "fingerprint");
  const json::Value* expected = c.body.find("expected_version");
  if (!id || !matches(Pattern::kProtocolID, *id) || !agentId || !signingKey || !fingerprint || !expected ||
      !expected->asInt64() || *expected->asInt64() < 0) {
    return invalid("a credential host description is required");
  }
  auto key = base64Decode(*signingKey);
  if (!key || key->size() != 32 || authorization::Hash(*key) != *fingerprint) {
    return invalid("signing_key must be a 32-byte Ed25519 key matching the fingerprint");
  }
  ServiceState::CredentialHost host{*agentId, *key, *expected->asInt64() + 1, findMember(c.body, "config_version"),
                                    findMember(c.body, "owner_id"), {}};
  // The description does not name the owner; a test may, else the manager approves.
  if (host.ownerId.empty()) host.ownerId = st.managerId;
  st.credentialHosts[*id] = std::move(host);
  return ok(object({{"registered", true}, {"id", *id}}), 201);
}

// The host-signed requests that passed, oldest first.
Answer signedRequestList(ServiceState& st, Call&) { return ok(object({{"items", json::Value::array(st.signedRequests)}})); }

Answer probe(ServiceState&, Call& c) {
  if (!c.req.header("X-Credential-Host")) return refuse(401, "host_signature_required");
  return ok(object({{"host_id", *c.req.header("X-Credential-Host")},
                    {"method", c.req.method},
                    {"body", c.req.body}}),
            c.req.method == "POST" ? 201 : 200);
}

Answer probeConflict(ServiceState&, Call& c) {
  if (!c.req.header("X-Credential-Host")) return refuse(401, "host_signature_required");
  return refuse(409, "conflict", "the probe always conflicts");
}

}  // namespace

bool hostSignatureValid(ServiceState& st, const Agent& agent, const ReceivedRequest& req) {
  auto host = req.header("X-Credential-Host");
  auto version = req.header("X-Credential-Key-Version");
  auto signature = req.header("X-Credential-Signature");
  if (!host || !version || !signature) return false;
  auto it = st.credentialHosts.find(*host);
  if (it == st.credentialHosts.end() || it->second.agentId != agent.userId) return false;
  if (*version != std::to_string(it->second.keyVersion)) return false;
  auto sig = base64Decode(*signature);
  const User* user = st.user(agent.userId);
  if (!sig || user == nullptr) return false;
  // Recomputed from what arrived: the path as sent and the body's bytes.
  auto bytes = authorization::SignedBytes(user->orgId, agent.userId, *host, it->second.keyVersion, req.method,
                                        req.path, req.body);
  if (!bytes.ok() || !authorization::ed25519Verify(it->second.publicKey, *bytes, *sig)) return false;
  st.signedRequests.push_back(object({{"method", req.method}, {"path", req.path}, {"host_id", *host}}));
  return true;
}

void addCredentialHostRoutes(const AddRoute& add) {
  add("POST", "/_emulator/credential-hosts", registerHost);
  add("GET", "/_emulator/signed-requests", signedRequestList);
  add("GET", "/v1/credential-host-probe", probe);
  add("POST", "/v1/credential-host-probe", probe);
  add("POST", "/v1/credential-host-probe/conflict", probeConflict);
}

}  // namespace aq::testing::emulator
