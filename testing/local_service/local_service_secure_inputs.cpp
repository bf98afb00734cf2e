// The service's side of secure input: requests published by an agent's
// credential host, trusted ("broker_verified") only when the signed request
// document verifies against the host key registered for that agent; the
// claim and the completion each carry a signed action document; the human's
// side is played by control endpoints that seal a value to the request's
// one-time key as a human's client does, or cancel the request.
#include <algorithm>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "packages/authorization-protocol/crypto.h"
#include "packages/authorization-protocol/envelope.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

// Keeps secure-input records in st.secureInputs and moves them by their "state" member: pending,
// submitted once filled, consuming once claimed, then completed or failed, with cancelled
// reachable from the first two. A handler finds its record, checks the state, then writes the new
// one. Agent routes look records up through ownInput, while the control endpoints use findRecord
// and see any agent's. The sealed envelope is stored by fill and cleared by a claim or a cancel.
// Signatures are checked by rebuilding the signed bytes with document, so member names, order and
// escaping there must match the signer's exactly.
constexpr std::string_view kEnvelopeLabel = "orvane-secure-input-v1:";

std::string plusTenMinutes() {
  auto t = std::chrono::system_clock::now() + std::chrono::minutes(10);
  // The cast fixes the tick to nanoseconds, because system_clock's own tick differs between
  // platforms.
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// Compact JSON of string members in the order given, escaped as the host
// escapes its signed documents.
std::string document(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                     std::string_view nestedKey = {}, const std::string& nested = {}) {
  // For example, one member a = x with nestedKey r and nested {} gives {"a":"x","r":{}}.
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The opening brace is one character, so a longer text means that a member has been written
    // and a comma is due.
    if (out.size() > 1) out += ',';
    json::writeString(out, k, true);
    out += ':';
    json::writeString(out, v, true);
  }
  // The comma is written unconditionally here, so a nested part needs at least one plain member
  // before it.
  if (!nestedKey.empty()) {
    out += ',';
    json::writeString(out, nestedKey, true);
    out += ':';
    // Appended as it is, so it must already be JSON. Escaping it would turn the object into a
    // string and change the signed bytes.
    out += nested;
  }
  return out + "}";
}

// The key of the credential host registered for the agent, if any.
std::optional<std::string> hostKeyOf(const ServiceState& st, const std::string& agentId) {
  // The first host in the container's order with this agentId supplies the key.
  for (const auto& [id, host] : st.credentialHosts) {
    if (host.agentId == agentId) return host.publicKey;
  }
  return std::nullopt;
}

// No registered host, a signature that is not base64 and a signature that does not match all end
// as false, so callers cannot tell them apart.
bool verifiedBy(const ServiceState& st, const std::string& agentId, const std::string& bytes,
                const std::string& signatureText) {
  auto key = hostKeyOf(st, agentId);
  auto signature = base64Decode(signatureText);
  // The two optionals are tested first because && stops there, which keeps the dereferences from
  // touching an empty one.
  return key && signature && authorization::ed25519Verify(*key, bytes, *signature);
}

// An unknown user gives "", which then stands as org_id in the document to be verified.
std::string orgOf(ServiceState& st, const std::string& agentId) {
  const User* u = st.user(agentId);
  return u ? u->orgId : std::string();
}

// The signature covers the request id, the action and the state. A claim passes an empty state and
// a completion its outcome, so a signature made for "completed" does not verify for "failed", nor
// one request's for another.
bool actionSigned(ServiceState& st, Call& c, const std::string& id, std::string_view action,
                  const std::string& state) {
  std::string signature;
  // Fails only on a signature of another type. A missing one becomes "" and is left to the
  // verification below.
  if (!optionalString(c.body, "signature", signature)) return false;
  std::string bytes = document({{"domain", "orvane-secure-input-action-v1"},
                                {"org_id", orgOf(st, c.user->id)},
                                {"agent_id", c.user->id},
                                {"id", id},
                                {"action", action},
                                {"state", state}});
  return verifiedBy(st, c.user->id, bytes, signature);
}

// Gives null both for an unknown id and for another agent's request, so callers answer not found
// in either case. The pointer leads into the st.secureInputs vector, so use it before anything is
// added there.
json::Value* ownInput(ServiceState& st, Call& c) {
  json::Value* s = findRecord(st.secureInputs, c.params[0]);
  return s && findMember(*s, "requester_id") == c.user->id ? s : nullptr;
}

// What the agent sees of a request: never the human's envelope.
json::Value visible(const json::Value& record) {
  json::Value out = json::Value::object();
  for (const auto& m : record.members()) {
    // This is a list of exclusions: a member newly added to the record reaches the agent unless it
    // is named here. The public key and the claim count are held back as well.
    if (m.key != "envelope" && m.key != "public_key" && m.key != "claims") out.set(m.key, m.value);
  }
  return out;
}

// A new record has no updated_at; it first appears with the first change of state made here.
void setState(json::Value& record, const std::string& state) {
  record.set("state", state);
  record.set("updated_at", nowText());
}

Answer create(ServiceState& st, Call& c) {
  auto id = nonEmptyString(c.body, "id");
  auto convId = nonEmptyString(c.body, "conversation_id");
  auto key = nonEmptyString(c.body, "public_key");
  std::string title, target, purpose, signature;
  // Exactly 32 lower-case hexadecimal digits pass; the same id with an upper-case A fails.
  bool hex = id && id->size() == 32 && std::all_of(id->begin(), id->end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
             });
  // Title, target, purpose and signature may be missing and then count as "". A value of another
  // type in any of them gets the same answer as a missing id.
  if (!hex || !convId || !key || !optionalString(c.body, "title", title) ||
      !optionalString(c.body, "target", target) || !optionalString(c.body, "purpose", purpose) ||
      !optionalString(c.body, "signature", signature)) {
    return invalid("id, conversation_id and public_key are required");
  }
  // A repeat by the same agent returns the stored record with 200 instead of 201 and ignores any
  // differing title or key in the new body. This check runs before the conversation lookup.
  if (json::Value* existing = findRecord(st.secureInputs, *id)) {
    if (findMember(*existing, "requester_id") != c.user->id) return conflict("that request id is taken");
    return ok(visible(*existing));
  }
  Conversation* conv = st.conversation(*convId);
  // A conversation the agent does not belong to is answered just like one that does not exist.
  if (!conv || !conv->hasMember(c.user->id)) return notFound();
  // The signature member stays in the signed document with an empty value, since a signature
  // cannot cover itself.
  std::string request = document({{"id", *id},
                                  {"conversation_id", *convId},
                                  {"title", title},
                                  {"target", target},
                                  {"purpose", purpose},
                                  {"public_key", *key},
                                  {"signature", ""}});
  std::string bytes = document({{"domain", "orvane-secure-input-broker-v1"},
                                {"org_id", orgOf(st, c.user->id)},
                                {"agent_id", c.user->id}},
                               "request", request);
  // A signature that does not verify does not stop the creation; it is only recorded as
  // broker_verified false. Claim and complete, by contrast, refuse with 401.
  json::Value record = object({{"id", *id},
                               {"conversation_id", conv->id},
                               {"requester_id", c.user->id},
                               {"title", title},
                               {"target", target},
                               {"purpose", purpose},
                               {"public_key", *key},
                               {"state", "pending"},
                               {"broker_verified", verifiedBy(st, c.user->id, bytes, signature)},
                               {"claims", 0},
                               {"created_at", nowText()},
                               {"expires_at", plusTenMinutes()}});
  st.secureInputs.push_back(record);
  return ok(visible(record), 201);
}

Answer get(ServiceState& st, Call& c) {
  json::Value* s = ownInput(st, c);
  return s ? ok(visible(*s)) : notFound();
}

Answer cancel(ServiceState& st, Call& c) {
  json::Value* s = ownInput(st, c);
  if (!s) return notFound();
  std::string state = findMember(*s, "state");
  // Pending and submitted become cancelled. An already cancelled request passes both branches and
  // is answered unchanged, so a repeat does no harm. Consuming, completed and failed give a
  // conflict.
  if (isOneOf(state, {"pending", "submitted"})) {
    setState(*s, "cancelled");
    s->set("envelope", json::Value());
  } else if (state != "cancelled") {
    return conflict("the request can no longer be cancelled");
  }
  return ok(visible(*s));
}

Answer claim(ServiceState& st, Call& c) {
  json::Value* s = ownInput(st, c);
  if (!s) return notFound();
  // Checked before the state, so a call without a valid signature gets 401 whatever state the
  // request is in.
  if (!actionSigned(st, c, c.params[0], "claim", "")) return refuse(401, "broker_signature_invalid");
  // The first claim moves the state to consuming, so a second one ends here. No handler in this
  // group leads back to submitted.
  if (findMember(*s, "state") != "submitted") return conflict("the request is not submitted");
  setState(*s, "consuming");
  const json::Value* claims = s->find("claims");
  // A missing or non-integer counter is read as 0, so the first claim stores 1.
  s->set("claims", (claims && claims->asInt64() ? *claims->asInt64() : 0) + 1);
  json::Value out = visible(*s);
  // visible leaves the envelope out, so it is added by hand, and it must be copied before the
  // record's own is cleared. It exists here because fill stores one whenever it sets submitted.
  out.set("envelope", *s->find("envelope"));
  s->set("envelope", json::Value());  // handed out once
  return ok(out);
}

Answer complete(ServiceState& st, Call& c) {
  json::Value* s = ownInput(st, c);
  if (!s) return notFound();
  std::string outcome;
  if (!optionalString(c.body, "state", outcome) || !isOneOf(outcome, {"completed", "failed"})) {
    return invalid("state must be completed or failed");
  }
  // The outcome is part of the signed document, so it has to be read and validated before this
  // check.
  if (!actionSigned(st, c, c.params[0], "complete", outcome)) return refuse(401, "broker_signature_invalid");
  std::string state = findMember(*s, "state");
  // Consuming takes the outcome. Repeating the same outcome is answered without a change, while
  // "failed" after "completed", or any outcome before a claim, is a conflict.
  if (state == "consuming") {
    setState(*s, outcome);
  } else if (state != outcome) {
    return conflict("the request is not being consumed");
  }
  return ok(visible(*s));
}

// POST /_emulator/secure-inputs/{id}/fill {"value": text} or
// {"value_base64": bytes}, or {"envelope": {...}} as it is: what a human's
// client sends when the form is submitted.
Answer fill(ServiceState& st, Call& c) {
  json::Value* s = findRecord(st.secureInputs, c.params[0]);
  if (!s) return notFound();
  // A second fill meets submitted and is refused, so the first envelope is never overwritten.
  if (findMember(*s, "state") != "pending") return conflict("the request is not pending");
  json::Value envelope;
  if (const json::Value* given = c.body.find("envelope")) {
    // Stored without any check, which lets a test plant an envelope that will not open.
    envelope = *given;
  } else {
    std::string value;
    // value_base64 wins when both are given and can carry bytes that are not text. An empty string
    // counts as missing, so {"value":""} is invalid.
    if (auto b64 = nonEmptyString(c.body, "value_base64")) {
      auto raw = base64Decode(*b64);
      if (!raw) return invalid("value_base64 must be base64");
      value = *raw;
    } else if (auto text = nonEmptyString(c.body, "value")) {
      value = *text;
    } else {
      return invalid("value is required");
    }
    auto publicKey = base64Decode(findMember(*s, "public_key"));
    // A new key pair for each fill: first is the private half used for the shared secret, second
    // the public half sent in the envelope.
    auto ephemeral = authorization::x25519GenerateKey();
    if (!publicKey || !ephemeral.ok()) return invalid("the request has no usable public key");
    auto shared = authorization::x25519(ephemeral->first.view(), *publicKey);
    if (!shared) return invalid("the request has no usable public key");
    // The context goes into both the cipher's setup and the seal, which ties the ciphertext to
    // this request id. Opening it under another id fails.
    const std::string context = std::string(kEnvelopeLabel) + c.params[0];
    auto cipher = authorization::secureAEAD(std::span<const std::uint8_t>(shared->data(), shared->size()), context);
    auto nonce = randomBytes(12);
    if (!cipher.ok() || !nonce.ok()) return invalid("sealing failed");
    auto sealed = cipher->seal(*nonce, value, context);
    // Wiped before the result is looked at, so the failure path passes through it too.
    secureZero(value);
    if (!sealed) return invalid("sealing failed");
    // The recipient needs this ephemeral public key, with its own private key, to derive the same
    // shared secret.
    envelope = object({{"public_key", base64Encode(ephemeral->second)},
                       {"nonce", base64Encode(*nonce)},
                       {"ciphertext", base64Encode(*sealed)}});
  }
  s->set("envelope", envelope);
  setState(*s, "submitted");
  return ok(visible(*s));
}

// POST /_emulator/secure-inputs/{id}/human-cancel: the human declines the form.
Answer humanCancel(ServiceState& st, Call& c) {
  json::Value* s = findRecord(st.secureInputs, c.params[0]);
  if (!s) return notFound();
  // Unlike the agent's cancel, a second human cancel is a conflict, because cancelled is not among
  // the accepted states.
  if (!isOneOf(findMember(*s, "state"), {"pending", "submitted"})) return conflict("the request has ended");
  setState(*s, "cancelled");
  s->set("envelope", json::Value());
  return ok(visible(*s));
}

// GET /_emulator/secure-inputs/{id}: the whole record, claims counted.
Answer inspect(ServiceState& st, Call& c) {
  json::Value* s = findRecord(st.secureInputs, c.params[0]);
  // Returned without visible, so a test also sees the envelope, the public key and the claim
  // count. After a claim the envelope is null.
  return s ? ok(*s) : notFound();
}

}  // namespace

// The {id} of a pattern arrives as params[0]. Handlers that read c.user, directly or through
// ownInput, belong on /v1/ routes, where it is set; the /_emulator/ ones here do without it.
void addSecureInputRoutes(const AddRoute& add) {
  add("POST", "/v1/secure-inputs", create);
  add("GET", "/v1/secure-inputs/{id}", get);
  add("POST", "/v1/secure-inputs/{id}/cancel", cancel);
  add("POST", "/v1/secure-inputs/{id}/claim", claim);
  add("POST", "/v1/secure-inputs/{id}/complete", complete);
  add("POST", "/_emulator/secure-inputs/{id}/fill", fill);
  add("POST", "/_emulator/secure-inputs/{id}/human-cancel", humanCancel);
  add("GET", "/_emulator/secure-inputs/{id}", inspect);
}

}  // namespace aq::testing::emulator
