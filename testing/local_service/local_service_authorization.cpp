// The service's side of protected operations: authorization sessions,
// credential connections, authorization requests that the owner decides,
// credential inputs that the owner's client fills by sealing a credential to
// the form's key, execution claims (execute once per invocation) and
// completion reports, counted so that tests can say "exactly once". Every
// /v1/ route here takes only host-signed requests; the signature itself is
// checked before any route runs.
//
//   POST /v1/authorization-sessions              {id, conversation_id, task_id, thread_id, runtime_id}
//   POST /v1/authorization-sessions/{id}/renew   {runtime_id, issued_at}
//   POST /v1/authorization-sessions/{id}/close
//   POST /v1/credential-connections              {id, authorization_session_id, alias, provider}
//   GET  /v1/credential-connections              {items}
//   POST /v1/credential-connections/{id}/report  {expected_version, state, form_id?, saved?}
//   POST /v1/authorization-requests              {id, authorization_session_id, invocation_id, operation}
//   GET  /v1/authorization-requests/{id}         {request, session}
//   POST /v1/credential-inputs                   the signed form
//   GET  /v1/credential-inputs/{id}              {id, state}
//   POST /v1/credential-inputs/{id}/claim        {envelope}, once
//   POST /v1/credential-inputs/{id}/complete     {state "completed"|"failed"}
//   POST /v1/authorization-executions/claim      {execution, execute}
//   POST /v1/authorization-executions/{id}/complete {state, result_code, operation_digest}
// Control endpoints:
//   GET  /_emulator/authorization                       everything, with the counters
//   POST /_emulator/authorization-requests/{id}/decision {state "approved"|"denied"|...}
//   POST /_emulator/credential-inputs/{id}/submit       {username, password, save_connection}:
//        sealed to the form's key as the owner's client does; or {plaintext} as given
//   POST /_emulator/authorization-records               {kind "session"|"connection"|"request"|"input",
//        id, set: members replaced}: moves a record where a test needs it
//   POST /_emulator/credential-connections              a whole connection, made or replaced
//   POST /_emulator/credential-connections/{id}/revoke  the owner revokes it: cleanup pending
//   POST /_emulator/credential-hosts/{id}/owners         {conversation_id, owner_id}: who owns a
//        conversation's sessions on a multi-user host
#include <chrono>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/json_record.h"
#include "client/base/time.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"
#include "packages/authorization-protocol/envelope.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

using namespace std::chrono_literals;
using Host = ServiceState::CredentialHost;

// The length of a system_clock tick depends on the platform, so the cast fixes it at nanoseconds.
TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
// Unix seconds with the fraction cut off, the unit in which a form states its expiry
// (ExpiresUnix).
int64_t nowUnix() { return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count(); }
// Rounds down, so 10:00:00.7 becomes 10:00:00 and a recorded start or completion time never lies
// ahead of the clock.
TimePoint wholeSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The signed host of the request, or null.
const Host* signedHost(ServiceState& st, Call& c, std::string* hostId = nullptr) {
  // A header that is absent or names an unregistered host gives null, and hostId is then left
  // untouched. The result points into credentialHosts itself, not to a copy, so don't keep it
  // beyond the request.
  auto id = c.req.header("X-Credential-Host");
  if (!id) return nullptr;
  auto it = st.credentialHosts.find(*id);
  if (it == st.credentialHosts.end()) return nullptr;
  if (hostId) *hostId = *id;
  return &it->second;
}

// The answer to an agent that has a valid token but sent no credential headers. A signature that
// fails the check is refused earlier, with another code.
Answer hostRequired() { return refuse(401, "host_signature_required"); }

// Handlers and the snapshot both build their JSON here, so a record looks the same in an answer
// and in the control view.
template <class T>
json::Value toValue(const T& record) {
  return json::toJSON(record);
}

// Expiry is worked out on reading and never written back: a lapsed session still has State
// "active". Both deadlines are exclusive, so a session is already dead at the very instant of
// IdleExpiresAt.
bool sessionLive(const authorization::Session& s) {
  return s.State == "active" && now() < s.IdleExpiresAt && now() < s.ExpiresAt;
}

// The client chooses the id, which makes a retry harmless. Organisation, agent, device and
// instance come from the token's agent and the host from the signed header, never from the body.
Answer sessionCreate(ServiceState& st, Call& c) {
  std::string hostId;
  const Host* host = signedHost(st, c, &hostId);
  if (!host) return hostRequired();
  auto id = nonEmptyString(c.body, "id");
  if (!id || !authorization::IDPattern.match(*id)) return invalid("id must be 32 lowercase hex");
  // A repeat gets the stored session with 200 instead of 201, whatever the rest of its body says.
  // A closed or lapsed session comes back as it is; asking again does not revive it.
  if (auto it = st.authorization.sessions.find(*id); it != st.authorization.sessions.end()) {
    return ok(toValue(it->second));
  }
  authorization::Session s;
  s.ID = *id;
  s.OrgID = c.user->orgId;
  s.AgentID = c.agent->userId;
  s.OwnerID = host->ownerId;
  // The host's own owner is the default; an entry made through ctlHostOwner for this conversation
  // takes precedence.
  if (auto owner = host->conversationOwners.find(findMember(c.body, "conversation_id"));
      owner != host->conversationOwners.end()) {
    s.OwnerID = owner->second;
  }
  s.HostID = hostId;
  // Key and configuration versions are copied, so the session keeps those it was opened under even
  // if the host's record changes later.
  s.KeyVersion = host->keyVersion;
  s.ConfigVersion = host->configVersion;
  s.ConversationID = findMember(c.body, "conversation_id");
  s.TaskID = findMember(c.body, "task_id");
  s.ThreadID = findMember(c.body, "thread_id");
  s.RuntimeID = findMember(c.body, "runtime_id");
  s.DeviceID = c.agent->deviceId;
  s.InstanceID = c.agent->instanceId;
  s.State = "active";
  // Both deadlines count from the rounded start: a session opened at 10:00:00.7 is created at
  // 10:00:00, goes idle at 10:30:00 and ends at 11:00:00.
  s.CreatedAt = wholeSeconds(now());
  s.ExpiresAt = s.CreatedAt + 1h;
  s.IdleExpiresAt = s.CreatedAt + 30min;
  st.authorization.sessions[*id] = s;
  return ok(toValue(s), 201);
}

// Moves only the idle deadline; ExpiresAt stays fixed from creation, so renewing can't keep a
// session open for more than its hour.
Answer sessionRenew(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto it = st.authorization.sessions.find(c.params[0]);
  if (it == st.authorization.sessions.end()) return notFound();
  // A session that has lapsed or been closed can't be brought back, and only the runtime that
  // opened it may extend it.
  if (!sessionLive(it->second) || findMember(c.body, "runtime_id") != it->second.RuntimeID) {
    return conflict("the session cannot be renewed");
  }
  // The hard limit caps the new deadline. For a session opened at 10:00, renewing at 10:20 gives
  // 10:50, and renewing again at 10:45 gives 11:00, not 11:15.
  it->second.IdleExpiresAt = std::min(wholeSeconds(now()) + 30min, it->second.ExpiresAt);
  return ok(toValue(it->second));
}

// The record stays, so requestGet can still show it, but sessionLive is false from now on:
// renewals and execution claims get 409. Closing twice gives the same answer.
Answer sessionClose(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto it = st.authorization.sessions.find(c.params[0]);
  if (it == st.authorization.sessions.end()) return notFound();
  it->second.State = "closed";
  return ok(toValue(it->second));
}

// Conversation, organisation and owner are copied from the session, so a connection belongs to
// whoever owned the session when it was made. A repeated id answers the stored connection with
// 200.
Answer connectionCreate(ServiceState& st, Call& c) {
  std::string hostId;
  const Host* host = signedHost(st, c, &hostId);
  if (!host) return hostRequired();
  auto id = nonEmptyString(c.body, "id");
  auto sessionId = nonEmptyString(c.body, "authorization_session_id");
  if (!id || !authorization::IDPattern.match(*id) || !sessionId) return invalid("id and session are required");
  // The session is looked up before the repeat check, so even a repeat must name a known session
  // or it gets 404.
  auto session = st.authorization.sessions.find(*sessionId);
  if (session == st.authorization.sessions.end()) return notFound();
  if (auto it = st.authorization.connections.find(*id); it != st.authorization.connections.end()) {
    return ok(toValue(it->second));
  }
  authorization::Connection k;
  k.ConversationID = session->second.ConversationID;
  k.ID = *id;
  k.OrgID = session->second.OrgID;
  k.OwnerID = session->second.OwnerID;
  k.AgentID = c.agent->userId;
  k.HostID = hostId;
  k.KeyVersion = host->keyVersion;
  k.Alias = findMember(c.body, "alias");
  k.Provider = findMember(c.body, "provider");
  // The connection stays pending until the host reports it active.
  k.State = "pending";
  // Reports must quote this number as expected_version, and no report raises it.
  k.CredentialVersion = 1;
  st.authorization.connections[*id] = k;
  return ok(toValue(k), 201);
}

// Connections in every state are listed, so a revoked one still shows the host its pending
// cleanup.
Answer connectionList(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  json::Value items = json::Value::array();
  for (const auto& [id, k] : st.authorization.connections) items.push(toValue(k));
  return ok(object({{"items", items}}));
}

// The host tells the service what became of a credential. A report can touch State and Saved, or
// only CleanupState, depending on the state it names.
Answer connectionReport(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto it = st.authorization.connections.find(c.params[0]);
  if (it == st.authorization.connections.end()) return notFound();
  authorization::Connection& k = it->second;
  const json::Value* expected = c.body.find("expected_version");
  // Guards against a report about an older credential: with the record at version 1, a report
  // quoting 1 passes and one quoting 0 gets 409, as does one without the member.
  if (!expected || expected->asInt64() != k.CredentialVersion) return conflict("the credential version moved");
  const std::string state = findMember(c.body, "state");
  if (state == "active") {
    // The flag has to be given explicitly; a missing or non-boolean value is refused before
    // anything in the record changes.
    const json::Value* saved = c.body.find("saved");
    if (!saved || !saved->isBool()) return invalid("saved is required");
    k.State = "active";
    k.Saved = saved->asBool();
  } else if (state == "reauth_required" || state == "disconnected") {
    // Without this check a late "disconnected" would overwrite the owner's revocation and hide
    // that cleanup is still due.
    if (k.State == "revoked") return conflict("the connection is revoked");
    k.State = state;
    k.Saved = false;
  } else if (state == "cleanup_confirmed") {
    // State is left alone: after a revocation the connection remains "revoked" while its cleanup
    // goes from "pending" to "confirmed".
    k.CleanupState = "confirmed";
  } else {
    return invalid("unknown state");
  }
  // Refused reports have returned by now, so the log holds just the accepted ones, in order of
  // arrival and with repeats included.
  st.authorization.connectionReports.push_back(object({{"connection_id", k.ID}, {"body", c.body}}));
  return ok(toValue(k));
}

// Records what the agent wants to do and leaves it pending until ctlDecision settles it. The host
// then polls requestGet and finally calls executionClaim.
Answer requestCreate(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto id = nonEmptyString(c.body, "id");
  auto sessionId = nonEmptyString(c.body, "authorization_session_id");
  auto invocation = nonEmptyString(c.body, "invocation_id");
  const json::Value* operation = c.body.find("operation");
  if (!id || !sessionId || !invocation || !operation || !operation->isObject()) {
    return invalid("id, session, invocation and operation are required");
  }
  // The session must exist because executionClaim reads it with operator[], which would add an
  // empty session for an unknown id. Whether it is still live is tested only at that claim.
  if (!st.authorization.sessions.count(*sessionId)) return notFound();
  authorization::Operation op;
  // Decoded before the repeat check, which compares whole operations rather than raw JSON, so the
  // order of members in the body makes no difference.
  if (!json::fromJSON(*operation, op, json::kLenient).ok()) return invalid("operation is malformed");
  if (auto it = st.authorization.requests.find(*id); it != st.authorization.requests.end()) {
    // A repeat must carry the same operation and session. It then gets the request in its present
    // state, which may already be "approved".
    if (!(it->second.Operation == op) || it->second.SessionID != *sessionId) return conflict("another request");
    return ok(toValue(it->second));
  }
  authorization::Request r;
  r.ID = *id;
  r.SessionID = *sessionId;
  r.InvocationID = *invocation;
  r.Operation = op;
  // Computed here from the decoded operation instead of being taken from the client. Forms,
  // execution claims and completions must quote the same digest, which ties each of them to this
  // exact operation.
  r.OperationDigest = op.Digest();
  r.SupportedScopes = {"once", "session", "persistent"};
  r.State = "pending";
  // Each decision raises it, so the first one moves the request from version 1 to 2.
  r.Version = 1;
  r.ExpiresAt = wholeSeconds(now()) + 1h;
  st.authorization.requests[*id] = r;
  return ok(toValue(r), 201);
}

// Returns request and session from one read, so the host sees the decision together with the state
// and deadlines of the session it depends on.
Answer requestGet(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto it = st.authorization.requests.find(c.params[0]);
  if (it == st.authorization.requests.end()) return notFound();
  auto session = st.authorization.sessions.find(it->second.SessionID);
  if (session == st.authorization.sessions.end()) return notFound();
  return ok(object({{"request", toValue(it->second)}, {"session", toValue(session->second)}}));
}

// The form carries a signature of its own, apart from the one on the HTTP request. It is checked
// against the host's registered key before the form's references are looked at, so a badly signed
// form gets 401 whatever it points to.
Answer inputCreate(ServiceState& st, Call& c) {
  const Host* host = signedHost(st, c);
  if (!host) return hostRequired();
  authorization::SecureForm form;
  if (!json::fromJSON(c.body, form, json::kLenient).ok() || !form.Valid()) return invalid("the form is malformed");
  auto signature = base64Decode(form.Signature);
  // Reading the header without a test is sound because signedHost returned a host, which it does
  // only when the header is present. The form must name that same host and its current key
  // version.
  if (form.HostID != *c.req.header("X-Credential-Host") || form.KeyVersion != host->keyVersion || !signature ||
      !authorization::ed25519Verify(host->publicKey, form.SignedBytes(), *signature)) {
    return refuse(401, "invalid_form_signature");
  }
  // The form must match the request's digest and session and expire strictly in the future:
  // ExpiresUnix 1000 is refused when the clock reads 1000. This runs before the repeat check, so
  // resending a form after its expiry gets 409.
  auto request = st.authorization.requests.find(form.RequestID);
  if (request == st.authorization.requests.end() || request->second.OperationDigest != form.OperationDigest ||
      request->second.SessionID != form.SessionID || form.ExpiresUnix <= nowUnix()) {
    return conflict("the form does not belong to a live request");
  }
  if (auto it = st.authorization.inputs.find(form.ID); it != st.authorization.inputs.end()) {
    // The same id with different content is refused, so a form can't be swapped once the owner may
    // have seen it.
    if (!(it->second.form == form)) return conflict("another form under this id");
    return ok(object({{"id", form.ID}, {"state", it->second.state}}));
  }
  // Starts without an envelope and with no claims counted; ctlSubmit supplies the envelope.
  st.authorization.inputs[form.ID] = ServiceState::AuthorizationInput{form, "pending", std::nullopt, 0};
  return ok(object({{"id", form.ID}, {"state", "pending"}}), 201);
}

// Expires a form on lookup, since no timer does it. Only "pending" can turn into "expired"; a
// submitted or claimed input keeps its state after ExpiresUnix.
ServiceState::AuthorizationInput* findInput(ServiceState& st, const std::string& id) {
  auto it = st.authorization.inputs.find(id);
  if (it == st.authorization.inputs.end()) return nullptr;
  if (it->second.state == "pending" && nowUnix() >= it->second.form.ExpiresUnix) it->second.state = "expired";
  return &it->second;
}

// Gives the state alone, so the host can poll for "submitted"; the sealed credential is handed out
// only by inputClaim.
Answer inputGet(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto* in = findInput(st, c.params[0]);
  if (!in) return notFound();
  return ok(object({{"id", in->form.ID}, {"state", in->state}}));
}

// Hands over the sealed credential once: the first claim moves the input from "submitted" to
// "claimed", and a second one gets 409.
Answer inputClaim(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto* in = findInput(st, c.params[0]);
  if (!in) return notFound();
  // Counted before the state check, so refused attempts show as well: two claims of one submitted
  // form leave claims at 2 although one envelope was given out.
  ++in->claims;
  // The envelope is tested separately because ctlRecords can set the state to "submitted" without
  // anything having been sealed.
  if (in->state != "submitted" || !in->envelope) return conflict("nothing to claim");
  in->state = "claimed";
  return ok(object({{"envelope", toValue(*in->envelope)}}));
}

Answer inputComplete(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto* in = findInput(st, c.params[0]);
  if (!in) return notFound();
  const std::string state = findMember(c.body, "state");
  if (state != "completed" && state != "failed") return invalid("state must be completed or failed");
  // Logged before the state checks, so tests see repeats and refused completions too. Completing a
  // claimed input twice adds two entries but changes the state once.
  st.authorization.inputCompletions.push_back(object({{"form_id", in->form.ID}, {"state", state}}));
  // A repeat of the settled outcome is answered as a success; the opposite outcome falls through
  // to the 409 below.
  if (in->state == state) return ok(object({{"id", in->form.ID}, {"state", state}}));
  if (in->state != "claimed") return conflict("the input was not claimed");
  in->state = state;
  return ok(object({{"id", in->form.ID}, {"state", state}}));
}

// Decides who may carry out an approved operation. Any number of matching claims succeed, but only
// the first for an invocation is told to execute, so a host that retries after a lost answer
// doesn't run it twice.
Answer executionClaim(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  auto request = st.authorization.requests.find(findMember(c.body, "request_id"));
  if (request == st.authorization.requests.end()) return notFound();
  const authorization::Request& r = request->second;
  const auto& session = st.authorization.sessions[r.SessionID];
  // Invocation, operation and runtime must all agree with what was recorded, so an approval can't
  // be used for another operation or from another runtime.
  if (r.InvocationID != findMember(c.body, "invocation_id") || r.OperationDigest != findMember(c.body, "operation_digest") ||
      session.RuntimeID != findMember(c.body, "runtime_id")) {
    return conflict("the claim does not match the request");
  }
  // Approval alone is not enough: if the session is closed or lapses between decision and claim,
  // the claim is refused.
  if (r.State != "approved" || !sessionLive(session)) return conflict("the request is not approved");
  // The entry is made only after the checks have passed, so refused claims are not in its count.
  auto& exec = st.authorization.executions[r.InvocationID];
  ++exec.claims;
  // Three valid claims answer execute true, false, false and leave claims at 3 and executes at 1.
  const bool first = exec.executes == 0;
  if (first) {
    exec.executes = 1;
    exec.execution.ID = r.InvocationID;
    exec.execution.RequestID = r.ID;
    exec.execution.SessionID = r.SessionID;
    exec.execution.OperationDigest = r.OperationDigest;
    exec.execution.GrantID = r.GrantID;
    exec.execution.State = "claimed";
    exec.execution.StartedAt = wholeSeconds(now());
  }
  // Later claims get the same execution record, which shows the final state and result code once a
  // completion has arrived.
  return ok(object({{"execution", toValue(exec.execution)}, {"execute", first}}));
}

// Accepts one outcome per invocation. The path holds the invocation id while requests are stored
// under their own id, hence the search.
Answer executionComplete(ServiceState& st, Call& c) {
  if (!signedHost(st, c)) return hostRequired();
  const std::string& invocation = c.params[0];
  const authorization::Request* request = nullptr;
  for (const auto& [id, r] : st.authorization.requests) {
    if (r.InvocationID == invocation) request = &r;
  }
  if (!request) return notFound();
  const std::string state = findMember(c.body, "state");
  const std::string code = findMember(c.body, "result_code");
  if (findMember(c.body, "operation_digest") != request->OperationDigest) return conflict("another operation");
  if (!isOneOf(state, {"succeeded", "failed", "unknown", "cancelled"})) return invalid("unknown state");
  // Reached only after digest and state have been checked, so a refused report leaves no empty
  // completion behind.
  auto& done = st.authorization.completions[invocation];
  if (done.accepted > 0) {
    // The first outcome stands. Reporting "succeeded" twice with the same code gives accepted 1
    // and repeats 1; "failed" after "succeeded" gets 409 and changes no counter.
    if (done.state != state || done.resultCode != code) return conflict("already completed otherwise");
    ++done.repeats;
  } else {
    done.state = state;
    done.resultCode = code;
    done.accepted = 1;
    // The outcome is copied to the execution record if a claim has made one, and a repeat doesn't
    // move its CompletedAt.
    auto exec = st.authorization.executions.find(invocation);
    if (exec != st.authorization.executions.end()) {
      exec->second.execution.State = state;
      exec->second.execution.ResultCode = code;
      exec->second.execution.CompletedAt = wholeSeconds(now());
    }
  }
  return ok(object({{"id", invocation}, {"state", state}, {"result_code", stringOrNull(code)}}));
}

// ---- the owner's side ----------------------------------------------------------

Answer ctlDecision(ServiceState& st, Call& c) {
  // Any non-empty state is stored as given, so a test can try states other than the usual two;
  // executionClaim accepts nothing but "approved".
  auto it = st.authorization.requests.find(c.params[0]);
  if (it == st.authorization.requests.end()) return notFound();
  auto state = nonEmptyString(c.body, "state");
  if (!state) return invalid("state is required");
  it->second.State = *state;
  ++it->second.Version;
  // An approval made here covers a single use; a test that needs another scope sets it through
  // ctlRecords.
  if (*state == "approved") it->second.Scope = "once";
  return ok(toValue(it->second));
}

// What the owner's client does with a filled-in form: a fresh X25519 key,
// the shared secret with the form's key, and AES-GCM under the form's context.
Answer ctlSubmit(ServiceState& st, Call& c) {
  auto* in = findInput(st, c.params[0]);
  if (!in) return notFound();
  std::string plaintext = findMember(c.body, "plaintext");
  // A "plaintext" member is sealed unchanged, which lets a test deliver content the host can't
  // parse. An empty one counts as absent, and the usual credential record is built.
  if (plaintext.empty()) {
    json::Value creds = json::Value::record();
    creds.set("username", findMember(c.body, "username"));
    creds.set("password", findMember(c.body, "password"));
    const json::Value* save = c.body.find("save_connection");
    // Anything but a boolean true, a missing member included, means the connection is not to be
    // saved.
    creds.set("save_connection", save && save->isBool() && save->asBool());
    plaintext = json::write(creds, json::WriteOptions{false, 0});
  }
  // A new key pair for each submission. The private half (first) is used only to derive the secret
  // below; the public half (second) travels in the envelope so the host can derive the same secret
  // with the form's private key.
  auto pair = authorization::x25519GenerateKey();
  auto formKey = base64Decode(in->form.PublicKey);
  if (!pair.ok() || !formKey) return invalid("the form's key is unusable");
  auto shared = authorization::x25519(pair->first.view(), *formKey);
  if (!shared) return invalid("the form's key is unusable");
  // The context goes into both the cipher's setup and the seal call, so the host has to rebuild
  // exactly the same context from the form to open the envelope.
  const std::string context = in->form.Context();
  auto aead = authorization::secureAEAD({shared->data(), shared->size()}, context);
  auto nonce = randomBytes(authorization::kEnvelopeNonceSize);
  if (!aead.ok() || !nonce.ok()) return invalid("cannot seal");
  auto sealed = aead->seal(*nonce, plaintext, context);
  if (!sealed) return invalid("cannot seal");
  // The nonce is sent along because opening needs the same one. All three parts are base64 text.
  in->envelope = authorization::Envelope{base64Encode(pair->second), base64Encode(*nonce), base64Encode(*sealed)};
  // From now on inputClaim can hand the envelope out.
  in->state = "submitted";
  return ok(object({{"id", in->form.ID}, {"state", in->state}}));
}

// Decodes onto the existing record instead of a new one, so members that "set" leaves out keep
// their values.
template <class T>
Answer patch(T& record, const json::Value& set) {
  if (!json::fromJSON(set, record, json::kLenient).ok()) return invalid("set does not fit the record");
  return ok(toValue(record));
}

// Lets a test reach a state without waiting or playing through the protocol, for example by
// putting a session's deadline in the past so that renewals are refused.
Answer ctlRecords(ServiceState& st, Call& c) {
  const std::string kind = findMember(c.body, "kind");
  const std::string id = findMember(c.body, "id");
  const json::Value* set = c.body.find("set");
  if (!set || !set->isObject()) return invalid("set is required");
  auto& a = st.authorization;
  // The count() tests matter: operator[] on an unknown id would create an empty record instead of
  // reaching the 404 at the end.
  if (kind == "session" && a.sessions.count(id)) return patch(a.sessions[id], *set);
  if (kind == "connection" && a.connections.count(id)) return patch(a.connections[id], *set);
  if (kind == "request" && a.requests.count(id)) return patch(a.requests[id], *set);
  if (kind == "input" && a.inputs.count(id)) {
    // For an input only the state can be moved; its form, envelope and claim count stay as they
    // are.
    if (const json::Value* s = set->find("state"); s && s->isString()) a.inputs[id].state = s->asString();
    return ok(object({{"id", id}, {"state", a.inputs[id].state}}));
  }
  return notFound();
}

// Unlike ctlRecords this replaces the whole record, so members left out get their defaults. No
// session is needed.
Answer ctlConnectionPut(ServiceState& st, Call& c) {
  authorization::Connection k;
  if (!json::fromJSON(c.body, k, json::kLenient).ok() || k.ID.empty()) return invalid("a connection is required");
  st.authorization.connections[k.ID] = k;
  return ok(toValue(k));
}

// The credential version stays the same, so the host's later "cleanup_confirmed" report can still
// quote the version it knows.
Answer ctlConnectionRevoke(ServiceState& st, Call& c) {
  auto it = st.authorization.connections.find(c.params[0]);
  if (it == st.authorization.connections.end()) return notFound();
  it->second.State = "revoked";
  it->second.Saved = false;
  it->second.CleanupState = "pending";
  return ok(toValue(it->second));
}

Answer ctlHostOwner(ServiceState& st, Call& c) {
  auto it = st.credentialHosts.find(c.params[0]);
  auto conversation = nonEmptyString(c.body, "conversation_id");
  auto owner = nonEmptyString(c.body, "owner_id");
  if (it == st.credentialHosts.end()) return notFound();
  if (!conversation || !owner) return invalid("conversation_id and owner_id are required");
  // Applies to sessions created from now on; existing sessions and the connections made from them
  // keep the owner they were given.
  it->second.conversationOwners[*conversation] = *owner;
  return ok(object({{"conversation_id", *conversation}, {"owner_id", *owner}}));
}

Answer ctlSnapshot(ServiceState& st, Call&) { return ok(st.authorizationSnapshot()); }

}  // namespace

// Reads the records as stored, without findInput's expiry step, so an overdue form shows "pending"
// until a handler looks it up.
json::Value ServiceState::authorizationSnapshot() const {
  const auto& a = authorization;
  json::Value sessions = json::Value::object(), connections = json::Value::object(), requests = json::Value::object(),
              inputs = json::Value::object(), executions = json::Value::object(), completions = json::Value::object();
  for (const auto& [id, s] : a.sessions) sessions.set(id, toValue(s));
  for (const auto& [id, k] : a.connections) connections.set(id, toValue(k));
  for (const auto& [id, r] : a.requests) requests.set(id, toValue(r));
  for (const auto& [id, in] : a.inputs) {
    // The envelope is left out; the claim count shows how often the host asked for it.
    inputs.set(id, object({{"form", toValue(in.form)}, {"state", in.state}, {"claims", in.claims}}));
  }
  // Executions and completions are keyed by invocation id, the other maps by the record's own id.
  for (const auto& [id, e] : a.executions) {
    executions.set(id, object({{"execution", toValue(e.execution)}, {"claims", e.claims}, {"executes", e.executes}}));
  }
  for (const auto& [id, d] : a.completions) {
    completions.set(id, object({{"state", d.state},
                                {"result_code", d.resultCode},
                                {"accepted", d.accepted},
                                {"repeats", d.repeats}}));
  }
  return object({{"sessions", sessions},
                 {"connections", connections},
                 {"requests", requests},
                 {"inputs", inputs},
                 {"executions", executions},
                 {"completions", completions},
                 {"connection_reports", json::Value::array(a.connectionReports)},
                 {"input_completions", json::Value::array(a.inputCompletions)}});
}

// The {id} part of a path reaches its handler as c.params[0].
void addAuthorizationRoutes(const AddRoute& add) {
  add("POST", "/v1/authorization-sessions", sessionCreate);
  add("POST", "/v1/authorization-sessions/{id}/renew", sessionRenew);
  add("POST", "/v1/authorization-sessions/{id}/close", sessionClose);
  add("POST", "/v1/credential-connections", connectionCreate);
  add("GET", "/v1/credential-connections", connectionList);
  add("POST", "/v1/credential-connections/{id}/report", connectionReport);
  add("POST", "/v1/authorization-requests", requestCreate);
  add("GET", "/v1/authorization-requests/{id}", requestGet);
  add("POST", "/v1/credential-inputs", inputCreate);
  add("GET", "/v1/credential-inputs/{id}", inputGet);
  add("POST", "/v1/credential-inputs/{id}/claim", inputClaim);
  add("POST", "/v1/credential-inputs/{id}/complete", inputComplete);
  add("POST", "/v1/authorization-executions/claim", executionClaim);
  add("POST", "/v1/authorization-executions/{id}/complete", executionComplete);
  // The handlers from here on don't call signedHost, so a test can use them without a host key.
  add("GET", "/_emulator/authorization", ctlSnapshot);
  add("POST", "/_emulator/authorization-requests/{id}/decision", ctlDecision);
  add("POST", "/_emulator/credential-inputs/{id}/submit", ctlSubmit);
  add("POST", "/_emulator/authorization-records", ctlRecords);
  add("POST", "/_emulator/credential-connections", ctlConnectionPut);
  add("POST", "/_emulator/credential-connections/{id}/revoke", ctlConnectionRevoke);
  add("POST", "/_emulator/credential-hosts/{id}/owners", ctlHostOwner);
}

}  // namespace aq::testing::emulator
