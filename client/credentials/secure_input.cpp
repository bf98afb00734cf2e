/*
 * Carries a secure-input request from its creation to the report of its result, with one record
 * file per request as the state that survives between calls. secureRequest makes or reloads the
 * record and publishes its signed public part; secureApply later claims the sealed secret, opens
 * it, runs the target and reports the outcome. Both hold the same profile lock throughout. Each
 * step that must not happen twice is written to the record first, so after an interruption the
 * file alone decides whether to go on, report again or refuse.
 */
#include "client/credentials/secure_input.h"

#include <array>
#include <span>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/patterns.h"
#include "client/base/time.h"
#include "client/core/fixed_errors.h"
#include "client/core/operations.h"
#include "client/core/profile.h"
#include "client/core/storage.h"
#include "client/credentials/secret_json.h"
#include "client/platform/files.h"
#include "client/platform/local_time.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq {

// The record's private key: raw bytes in memory, standard base64 in the file.
template <>
struct json::Codec<credentials::Secret> {
  static std::string_view name() { return "base64 key"; }
  // The encoded key is an ordinary string inside the JSON value, so whoever encodes a record has
  // to wipe that value afterwards, as saveSecureRecord does.
  static Value encode(const credentials::Secret& s) { return Value(base64Encode(s.bytes())); }
  static Status decode(const Value& v, credentials::Secret& out, Decoder& d) {
    if (!v.isString()) return d.mismatch(v, name());
    auto bytes = base64Decode(v.asString());
    if (!bytes) return d.mismatch(v, name());
    out = credentials::Secret(std::move(*bytes));
    // A moved-from string may still hold the bytes, so it is cleared too.
    secureZero(*bytes);
    return Status::success();
  }
};

namespace credentials {

namespace {

// The same error stands for nearly every refusal in these functions, so a caller cannot tell which
// check failed.
Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

Clock& clockOf(Clock* c) { return c != nullptr ? *c : systemClock(); }

// The offset is the one in force at t, not now, which matters across a clock change. The instant
// is kept: 12:00Z at an offset of 7,200 seconds reads 14:00+02:00 and parses back to the same
// time.
std::string localTimeText(TimePoint t) {
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return formatRFC3339Nano(t, std::chrono::seconds(platform::localUtcOffsetSeconds(unix)));
}

// Whether the record's time is over; a time that does not read counts as over.
bool expired(const secureLocal& record, TimePoint now) {
  auto expires = parseRFC3339(record.expires);
  // The comparison is strict, so a record is still good at the exact moment it expires.
  return !expires.ok() || now > *expires;
}

// The ids the signed documents name; refused unless both are non-empty.
Result<std::pair<std::string, std::string>> profileIds(const Client& client) {
  std::string org = recordID(client.profile().Org);
  std::string agent = recordID(client.profile().User);
  if (org.empty() || agent.empty()) return unavailable();
  return std::make_pair(std::move(org), std::move(agent));
}

// The signature covers the exact bytes of the document, so whoever verifies it must rebuild the
// same JSON, member for member. The key is loaded for each signature and not kept.
Result<std::string> signDocument(const std::string& profileDir, std::string_view document) {
  AQ_ASSIGN(Secret key, brokerPrivate(profileDir));
  // A key file whose second half is not the seed's own public key signs nothing.
  auto signature = authorization::ed25519Sign(key.bytes(), document);
  if (!signature) return unavailable();
  return base64Encode(*signature);
}

// Clears the key in memory only. It leaves the disk with the next saveSecureRecord, so a save has
// to follow.
void wipeKey(secureLocal& record) { record.private_key.reset(); }

// The result of decoding an answer is ignored, and the defaults here do the refusing: a member
// that is missing stays empty or false and then fails the comparison with the record. An answer
// without broker_verified thus counts as not vouched for.
struct statusAnswer {
  std::string id;
  std::string conversation_id;
  std::string state;
  bool broker_verified = false;
  static const json::FieldTable<statusAnswer>& jsonFields() {
    static const json::FieldTable<statusAnswer> t{
        json::field("id", &statusAnswer::id),
        json::field("conversation_id", &statusAnswer::conversation_id),
        json::field("state", &statusAnswer::state),
        json::field("broker_verified", &statusAnswer::broker_verified),
    };
    return t;
  }
};

// The envelope maps names to base64 text; openSecureEnvelope decides which names must be there.
struct claimAnswer {
  std::string id;
  std::string state;
  std::map<std::string, std::string> envelope;
  static const json::FieldTable<claimAnswer>& jsonFields() {
    static const json::FieldTable<claimAnswer> t{
        json::field("id", &claimAnswer::id),
        json::field("state", &claimAnswer::state),
        json::field("envelope", &claimAnswer::envelope),
    };
    return t;
  }
};

struct completeAnswer {
  std::string id;
  std::string state;
  static const json::FieldTable<completeAnswer>& jsonFields() {
    static const json::FieldTable<completeAnswer> t{
        json::field("id", &completeAnswer::id),
        json::field("state", &completeAnswer::state),
    };
    return t;
  }
};

json::Value mapBody(const std::map<std::string, std::string>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, s] : m) v.set(k, s);
  return v;
}

// What secureApply returns in every successful case, be it a state of the service or the result of
// the run. It holds the id and the state and nothing of the secret.
json::Value applyResult(std::string_view id, std::string_view state) {
  json::Value v = json::Value::record();
  v.set("id", std::string(id));
  v.set("state", std::string(state));
  return v;
}

// The id goes into the path unescaped, so it must have matched the protocol id pattern first;
// secureApply checks that before anything else.
std::string inputPath(std::string_view id) { return "/v1/secure-inputs/" + std::string(id); }

}  // namespace

const json::FieldTable<secureLocal>& secureLocal::jsonFields() {
  // result and reported are left out while empty, so a record that has not run has neither. Read
  // back, a missing result is an empty string, which secureApply takes to mean that nothing was
  // executed.
  static const json::FieldTable<secureLocal> t{
      json::field("id", &secureLocal::id),
      json::field("target_id", &secureLocal::target_id),
      json::field("server", &secureLocal::server),
      json::field("target", &secureLocal::target),
      json::field("private_key", &secureLocal::private_key),
      json::field("expires", &secureLocal::expires),
      json::field("attempted", &secureLocal::attempted),
      json::field("result", &secureLocal::result, json::Omit::Empty),
      json::field("reported", &secureLocal::reported, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<brokerRequest>& brokerRequest::jsonFields() {
  // These members are both the published body and the "request" part of the signed document.
  // Adding, renaming or reordering one here also changes the bytes that are signed.
  static const json::FieldTable<brokerRequest> t{
      json::field("id", &brokerRequest::id),
      json::field("conversation_id", &brokerRequest::conversation_id),
      json::field("title", &brokerRequest::title),
      json::field("target", &brokerRequest::target),
      json::field("purpose", &brokerRequest::purpose),
      json::field("public_key", &brokerRequest::public_key),
      json::field("signature", &brokerRequest::signature),
  };
  return t;
}

// The id becomes part of the file name as it is, so callers check its pattern first.
std::string secureRecordPath(const std::string& profileDir, std::string_view requestId) {
  return platform::joinPath(profileDir, "secure-" + std::string(requestId) + ".json");
}

Result<secureLocal> loadSecureRecord(const std::string& path) {
  auto text = readStateFile(path, kSecureRecordMaxBytes);
  if (!text.ok()) {
    // Not found is passed on as itself because secureRequest creates a record only in that case.
    // Had a damaged or oversized file looked the same, its key would be replaced by a new one.
    if (platform::isNotFound(text.error())) return text.error();
    return unavailable();
  }
  return decodeSecureRecord(*text);
}

// Takes the text by reference in order to erase the caller's buffer, which holds the private key
// in base64. That happens before the result is looked at, so a failed decode leaves nothing behind
// either.
Result<secureLocal> decodeSecureRecord(std::string& text) {
  secureLocal record;
  Status decoded = decodeSecretJSON(text, record, json::kLenient);
  secureZero(text);
  if (!decoded.ok()) return unavailable();
  return record;
}

// Both the JSON value and the text hold the key in the clear, and both are wiped whether or not
// the write succeeds. The atomic write leaves either the old record or the new one, never a part
// of one.
Status saveSecureRecord(const std::string& path, const secureLocal& record) {
  json::Value value = json::toJSON(record);
  std::string text = stateFileText(value);
  wipeJSON(value);
  Status st = atomicWrite(path, text, 0600);
  secureZero(text);
  return st;
}

std::string signedRequestDocument(std::string_view orgId, std::string_view agentId, const brokerRequest& request) {
  // Works on a copy with the signature emptied, so the document is the same before and after
  // signing. The member remains in it as an empty string, and a verifier has to do likewise.
  brokerRequest unsigned_ = request;
  unsigned_.signature.clear();
  json::Value doc = json::Value::record();
  doc.set("domain", std::string(kSecureRequestDomain));
  doc.set("org_id", std::string(orgId));
  doc.set("agent_id", std::string(agentId));
  doc.set("request", json::toJSON(unsigned_));
  return json::write(doc);
}

// The domain differs in purpose from the one for requests and is part of the signed bytes. For a
// claim, secureApply passes an empty state, and the document still contains that member.
std::string signedActionDocument(std::string_view orgId, std::string_view agentId, std::string_view requestId,
                                 std::string_view action, std::string_view state) {
  json::Value doc = json::Value::record();
  doc.set("domain", std::string(kSecureActionDomain));
  doc.set("org_id", std::string(orgId));
  doc.set("agent_id", std::string(agentId));
  doc.set("id", std::string(requestId));
  doc.set("action", std::string(action));
  doc.set("state", std::string(state));
  return json::write(doc);
}

Result<brokerRequest> securePublic(const Client& client, const std::string& profileDir, const secureLocal& record) {
  if (!record.private_key || record.private_key->size() != authorization::kX25519KeySize) return unavailable();
  AQ_ASSIGN(auto ids, profileIds(client));
  // The public key is worked out from the stored private key each time, so publishing a request
  // again offers the same key as before.
  auto publicKey = authorization::x25519PublicKey(record.private_key->bytes());
  if (!publicKey) return unavailable();
  brokerRequest req;
  req.id = record.id;
  req.conversation_id = record.target.conversation_id;
  req.title = record.target.title;
  // Only the description of the target is published. The program's path and digest stay in the
  // local record.
  req.target = record.target.destination;
  req.purpose = record.target.purpose;
  req.public_key = base64Encode(*publicKey);
  AQ_ASSIGN(req.signature, signDocument(profileDir, signedRequestDocument(ids.first, ids.second, req)));
  return req;
}

Result<std::map<std::string, std::string>> brokerAction(const Client& client, const std::string& profileDir,
                                                        std::string_view requestId, std::string_view action,
                                                        std::string_view state) {
  AQ_ASSIGN(auto ids, profileIds(client));
  AQ_ASSIGN(std::string signature,
            signDocument(profileDir, signedActionDocument(ids.first, ids.second, requestId, action, state)));
  std::map<std::string, std::string> body{{"signature", std::move(signature)}};
  // The state is always signed but sent only with a completion; for a claim the signed state is
  // empty and the body holds just the signature.
  if (action == "complete") body.emplace("state", std::string(state));
  return body;
}

Result<json::Value> secureRequest(const Client& client, const std::string& profileDir, const json::Value& args,
                                  const secureRequestOptions& options) {
  const std::string targetId = stringArg(args, "target_id");
  const std::string requestId = stringArg(args, "request_id");
  // Both ids are checked before use: the target id looks up the policy and the request id names a
  // file.
  if (!matches(Pattern::kVaultID, targetId) || !matches(Pattern::kProtocolID, requestId)) return unavailable();
  AQ_ASSIGN(securePolicyMap policy, securePolicy(profileDir));
  const secureTarget* entry = findSecureTarget(policy, targetId);
  if (entry == nullptr) return unavailable();
  AQ_ASSIGN(secureTarget resolved, resolveSecureTarget(stringArg(args, "expected_conversation_id"), *entry));

  // Held until the function returns, the call to the service included. secureApply takes the same
  // lock, so the two cannot read and rewrite a record at the same time.
  auto lock = lockNamed(profileDir, kSecureLock, false);
  if (!lock.ok()) return unavailable();
  const std::string path = secureRecordPath(profileDir, requestId);
  const TimePoint now = clockOf(options.clock).now();
  auto loaded = loadSecureRecord(path);
  secureLocal record;
  if (loaded.ok()) {
    record = std::move(loaded).value();
    // An existing record may be published again, for instance after an answer was lost, but only
    // while it still describes this very request: same server, same target, not attempted and not
    // expired. Otherwise the id is spent, and the caller needs a new one.
    if (record.id != requestId || record.server != client.serverURL() || record.attempted || expired(record, now) ||
        secureTargetJSON(record.target) != secureTargetJSON(resolved)) {
      return unavailable();
    }
  } else if (platform::isNotFound(loaded.error())) {
    auto pair = authorization::x25519GenerateKey();
    if (!pair.ok()) return unavailable();
    record.id = requestId;
    record.target_id = targetId;
    record.server = client.serverURL();
    record.target = std::move(resolved);
    record.private_key.emplace();
    record.private_key->mutableBytes().assign(pair->first.view());
    record.expires = localTimeText(now + kSecureRequestLifetime);
    record.attempted = false;
    // The key must be on disk before the public half is published. In the other order, a crash in
    // between would leave a human's secret sealed to a key that no longer exists.
    if (!saveSecureRecord(path, record).ok()) return unavailable();
  } else {
    return unavailable();
  }
  AQ_ASSIGN(brokerRequest req, securePublic(client, profileDir, record));
  const json::Value body = json::toJSON(req);
  json::Value answer;
  // If this call fails the record stays, so repeating the request with the same ids takes the
  // branch above and publishes it again.
  AQ_TRY(client.json("POST", "/v1/secure-inputs", &body, &answer));
  return answer;
}

// This is HKDF with SHA-256: an extract step keyed with 32 zero bytes as salt, then one expand
// step. One HMAC gives 32 bytes, exactly the key's length, so no further blocks are needed.
Secret secureKey(std::string_view sharedSecret, std::string_view requestId) {
  const std::array<char, 32> zeros{};
  std::array<std::uint8_t, authorization::kSha256Size> extracted{};
  Secret key;
  // The key is sized in advance so that the second HMAC writes straight into the Secret, with no
  // copy to clear.
  key.mutableBytes().assign(authorization::kSha256Size, '\0');
  std::string info;
  info.reserve(kSecureEnvelopeLabel.size() + requestId.size() + 1);
  // The byte 0x01 is HKDF's counter for the first block. With the request id in the info, the same
  // shared secret gives a different key for each request.
  info.append(kSecureEnvelopeLabel).append(requestId).push_back('\x01');
  bool ok = authorization::hmacSha256(std::string_view(zeros.data(), zeros.size()), sharedSecret, extracted);
  ok = ok && authorization::hmacSha256(
                 std::string_view(reinterpret_cast<const char*>(extracted.data()), extracted.size()), info,
                 std::span<std::uint8_t, authorization::kSha256Size>(
                     reinterpret_cast<std::uint8_t*>(key.mutableBytes().data()), authorization::kSha256Size));
  secureZero(extracted.data(), extracted.size());
  if (!ok) key.wipe();
  return key;
}

Result<Secret> openSecureEnvelope(std::string_view privateKey, std::string_view requestId,
                                  const std::map<std::string, std::string>& envelope) {
  // A missing member and one that is not valid base64 both come back empty, so one test covers the
  // two.
  auto member = [&](const char* name) -> std::optional<std::string> {
    auto it = envelope.find(name);
    if (it == envelope.end()) return std::nullopt;
    return base64Decode(it->second);
  };
  auto peer = member("public_key");
  auto nonce = member("nonce");
  auto sealed = member("ciphertext");
  if (!peer || !nonce || !sealed || privateKey.size() != authorization::kX25519KeySize ||
      peer->size() != authorization::kX25519KeySize) {
    return unavailable();
  }
  // x25519 refuses an all-zero shared secret, which a low-order peer key gives.
  auto shared = authorization::x25519(privateKey, *peer);
  if (!shared) return unavailable();
  Secret key = secureKey(shared->view(), requestId);
  shared->wipe();
  // secureKey has no error of its own; a failure shows only as a wiped key, and hence by its size.
  if (key.size() != 32) return unavailable();
  auto cipher = authorization::AesGcm::make(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.bytes().data()), key.size()));
  key.wipe();
  const std::size_t maxSealed = 16384 + authorization::kGcmTagSize;
  // With a 16-byte tag the sealed text may have 17 to 16,400 bytes, that is 1 to 16,384 bytes of
  // secret. A tag alone would mean an empty secret and is refused.
  if (!cipher || nonce->size() != 12 || sealed->size() <= authorization::kGcmTagSize || sealed->size() > maxSealed) {
    return unavailable();
  }
  // The label and request id are authenticated as well, here without the counter byte. An envelope
  // made for another request fails to open.
  std::string aad(kSecureEnvelopeLabel);
  aad.append(requestId);
  auto plain = cipher->open(*nonce, *sealed, aad);
  if (!plain) return unavailable();
  // A secret with a zero byte is refused whole, not cut off at that byte.
  if (plain->view().find('\0') != std::string_view::npos) {
    plain->wipe();
    return unavailable();
  }
  Secret out;
  out.mutableBytes().assign(plain->view());
  plain->wipe();
  return out;
}

// Ends a request whose target no longer matches the policy. It returns the refusal even when
// everything here works. Attempted without a result is a dead end in secureApply, so restoring the
// old policy does not revive the request.
Status invalidateChangedSecurePolicy(const Client& client, const std::string& recordPath, secureLocal& record) {
  record.attempted = true;
  wipeKey(record);
  if (saveSecureRecord(recordPath, record).ok()) {
    // The cancel goes out only after the record is closed on disk, and its outcome does not
    // matter, since this host will not claim the request any more.
    const json::Value empty = json::Value::object();
    (void)client.json("POST", inputPath(record.id) + "/cancel", &empty, nullptr);
  }
  return unavailable();
}

namespace {

// Step 9 of the apply: the stored target must still be what the policy says.
Status targetStillApproved(const std::string& profileDir, const secureLocal& record) {
  // The stored target is first checked by itself, then the policy entry is resolved afresh for the
  // same conversation and the two are compared as JSON.
  AQ_TRY(validateSecureTarget(record.target));
  AQ_ASSIGN(securePolicyMap policy, securePolicy(profileDir));
  const secureTarget* entry = findSecureTarget(policy, record.target_id);
  if (entry == nullptr) return unavailable();
  AQ_ASSIGN(secureTarget resolved, resolveSecureTarget(record.target.conversation_id, *entry));
  if (secureTargetJSON(resolved) != secureTargetJSON(record.target)) return unavailable();
  return Status::success();
}

// The completion report, sent again until the service confirms the result.
Result<json::Value> reportSecureResult(const Client& client, const std::string& profileDir,
                                       const std::string& path, secureLocal& record) {
  AQ_ASSIGN(auto body, brokerAction(client, profileDir, record.id, "complete", record.result));
  const json::Value send = mapBody(body);
  json::Value raw;
  AQ_TRY(client.json("POST", inputPath(record.id) + "/complete", &send, &raw));
  completeAnswer answer;
  (void)json::fromJSON(raw, answer, json::kLenient);
  // An answer for another id or with another state confirms nothing: reported stays false and a
  // later call sends the result again.
  if (answer.id != record.id || answer.state != record.result) return unavailable();
  // Applying a record that is already reported sends the completion once more but does not rewrite
  // the file.
  if (!record.reported) {
    record.reported = true;
    if (!saveSecureRecord(path, record).ok()) return unavailable();
  }
  return applyResult(record.id, record.result);
}

}  // namespace

// The record decides where this begins. Without a result and not attempted, it goes through the
// whole sequence; with a result, it only reports; attempted without a result, it is refused for
// good, because nobody can tell whether the program ran.
Result<json::Value> secureApply(const Client& client, const std::string& profileDir, std::string_view requestId,
                                const secureApplyOptions& options) {
  if (!matches(Pattern::kProtocolID, requestId)) return unavailable();
  auto lock = lockNamed(profileDir, kSecureLock, false);
  if (!lock.ok()) return unavailable();
  const std::string path = secureRecordPath(profileDir, requestId);
  auto loaded = loadSecureRecord(path);
  if (!loaded.ok()) return unavailable();
  secureLocal record = std::move(loaded).value();
  if (record.id != requestId || record.server != client.serverURL()) return unavailable();
  // When stopAfter returns true for a named step, the function leaves at that point with the
  // record as last saved, just as if the process had ended there.
  auto stop = [&](std::string_view state) { return options.stopAfter && options.stopAfter(state); };

  if (record.result.empty()) {
    if (record.attempted || !record.private_key || expired(record, clockOf(options.clock).now())) {
      return unavailable();
    }

    json::Value raw;
    AQ_TRY(client.json("GET", inputPath(requestId), nullptr, &raw));
    statusAnswer status;
    (void)json::fromJSON(raw, status, json::kLenient);
    if (status.id != record.id || status.conversation_id != record.target.conversation_id ||
        !status.broker_verified) {
      return unavailable();
    }
    // Any other state, "pending" for example, is returned as the service gave it. The record is
    // untouched, so a later call can try again.
    if (status.state != "submitted") return applyResult(record.id, status.state);

    // The policy is checked before the claim, so the secret is not even fetched for a target that
    // has changed.
    if (!targetStillApproved(profileDir, record).ok()) {
      return invalidateChangedSecurePolicy(client, path, record).error();
    }
    // Signed before the record is marked, so that a failure to sign leaves the request open for
    // another try.
    AQ_ASSIGN(auto claimBody, brokerAction(client, profileDir, record.id, "claim", ""));

    // From here on nothing will claim this request again, whatever happens.
    record.attempted = true;
    // If this save fails, no claim has been sent and the file still says not attempted, so a later
    // call may start over.
    if (!saveSecureRecord(path, record).ok()) return unavailable();
    if (stop("claiming")) return unavailable();

    const json::Value send = mapBody(claimBody);
    json::Value claimed;
    Status sent = client.json("POST", inputPath(record.id) + "/claim", &send, &claimed);
    claimAnswer claim;
    if (sent.ok()) (void)json::fromJSON(claimed, claim, json::kLenient);
    // A lost answer counts as a failure too, although the service may have handed out the
    // envelope. The claim is not repeated, and the key, now useless, is removed from the file.
    if (!sent.ok() || claim.id != record.id || claim.state != "consuming") {
      wipeKey(record);
      (void)saveSecureRecord(path, record);
      return unavailable();
    }
    if (stop("claim-answered")) return unavailable();

    // A failure to open is kept here rather than returned at once, because the key must be wiped
    // and the service told in that case as well.
    Result<Secret> secret = openSecureEnvelope(record.private_key->bytes(), record.id, claim.envelope);
    wipeKey(record);
    // The program never runs while the key that opened its secret is on disk.
    if (!saveSecureRecord(path, record).ok()) return unavailable();
    if (stop("claimed")) return unavailable();

    // The result starts as failed, so an envelope that does not open is reported as a failed run
    // and the request does not stay unfinished at the service.
    record.result = std::string(kSecureFailed);
    if (secret.ok()) record.result = std::string(executeSecureTarget(secret->bytes(), record.target, options.deadline));
    if (secret.ok()) secret->wipe();
    // The result is saved before it is reported: if the report fails, the next call finds it and
    // reports without running the program again. If this save itself fails, the record stays
    // attempted without a result and is refused from then on.
    if (!saveSecureRecord(path, record).ok()) return unavailable();
    if (stop("executed")) return unavailable();
  }
  return reportSecureResult(client, profileDir, path, record);
}

Result<json::Value> secureInputRequestOperation(const Client& client, const std::string& profileDir,
                                                const json::Value& args) {
  // Uses the default options, hence the system clock for the expiry.
  return secureRequest(client, profileDir, args);
}

Result<json::Value> secureInputApplyOperation(const Client& client, const std::string& profileDir,
                                              const json::Value& args) {
  // Only request_id is read from the arguments; a missing one does not match the id pattern and is
  // refused there.
  return secureApply(client, profileDir, stringArg(args, "request_id"));
}

}  // namespace credentials
}  // namespace aq
