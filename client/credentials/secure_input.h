// Secure input: a human hands a secret to one approved local program without
// it ever passing through a conversation. The request step publishes a form
// bound to a one-time X25519 key and signed with the host key; the apply step
// claims the sealed value at most once, opens it, runs the program and
// reports one word. Every refusal is the one opaque secure-input error
// (kErrSecureInputUnavailable); only the service's own errors on publishing,
// on the status query and on the completion report come back as they are.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/credentials/secret.h"
#include "client/credentials/secure_target.h"

namespace aq::credentials {

inline constexpr std::string_view kSecureRequestDomain = "orvane-secure-input-broker-v1";
inline constexpr std::string_view kSecureActionDomain = "orvane-secure-input-action-v1";
// The envelope's HKDF info and AES-GCM additional data: this label followed
// by the request id.
inline constexpr std::string_view kSecureEnvelopeLabel = "orvane-secure-input-v1:";
// A published request can be republished, and applied, this long.
inline constexpr std::chrono::seconds kSecureRequestLifetime{600};
inline constexpr std::size_t kSecureRecordMaxBytes = 1u << 20;

// The local record of one request, "secure-<id>.json" of the profile
// directory. Member order is the JSON order.
struct secureLocal {
  std::string id;
  std::string target_id;
  std::string server;
  secureTarget target;
  // Standard base64 of the 32-byte X25519 private key; unset (null) once
  // wiped. Wiped when the record goes.
  std::optional<Secret> private_key;
  // RFC 3339 with the local offset: creation plus ten minutes.
  std::string expires;
  bool attempted = false;  // always written
  std::string result;      // "completed" or "failed"; left out when empty
  bool reported = false;   // left out when false
  static const json::FieldTable<secureLocal>& jsonFields();
};

// The body of POST /v1/secure-inputs. Member order is the JSON order.
struct brokerRequest {
  std::string id;
  std::string conversation_id;
  std::string title;
  std::string target;
  std::string purpose;
  std::string public_key;
  std::string signature;
  static const json::FieldTable<brokerRequest>& jsonFields();
};

// The path of a request's record (the id is not checked here).
std::string secureRecordPath(const std::string& profileDir, std::string_view requestId);
// Reads a record leniently; a missing file stays recognisable
// (platform::isNotFound), every other failure is the opaque error.
Result<secureLocal> loadSecureRecord(const std::string& path);
// Decodes a record's bytes leniently and wipes them, whatever the outcome.
Result<secureLocal> decodeSecureRecord(std::string& text);
// Writes a record as a state file; the key's text is wiped afterwards.
Status saveSecureRecord(const std::string& path, const secureLocal& record);

// The exact bytes the host signs for a request (its signature member is
// written empty) and for an action ("claim" with an empty state, "complete"
// with the outcome). Compact JSON, members in their order, <, > and & escaped.
std::string signedRequestDocument(std::string_view orgId, std::string_view agentId, const brokerRequest& request);
std::string signedActionDocument(std::string_view orgId, std::string_view agentId, std::string_view requestId,
                                 std::string_view action, std::string_view state);

// The signed request for a local record.
Result<brokerRequest> securePublic(const Client& client, const std::string& profileDir, const secureLocal& record);

// The body of a claim ({signature}) or a completion ({signature, state}).
Result<std::map<std::string, std::string>> brokerAction(const Client& client, const std::string& profileDir,
                                                        std::string_view requestId, std::string_view action,
                                                        std::string_view state);

struct secureRequestOptions {
  Clock* clock = nullptr;  // null: the system clock
};

// The request step: args' string members target_id, request_id and the
// optional expected_conversation_id. Returns the service's answer to the
// publication unchanged.
Result<json::Value> secureRequest(const Client& client, const std::string& profileDir, const json::Value& args,
                                  const secureRequestOptions& options = {});

// The envelope key: HKDF-SHA256 of the shared secret, salt 32 zero bytes,
// info kSecureEnvelopeLabel + request id, one 32-byte block.
Secret secureKey(std::string_view sharedSecret, std::string_view requestId);

// The secret sealed in an envelope of the claim answer (members public_key,
// nonce and ciphertext in standard base64). A plaintext holding a zero byte
// is refused.
Result<Secret> openSecureEnvelope(std::string_view privateKey, std::string_view requestId,
                                  const std::map<std::string, std::string>& envelope);

// Ends a request whose target no longer matches the policy: the record is
// marked attempted with its key wiped, then the service is told to cancel.
// Always returns the opaque error.
Status invalidateChangedSecurePolicy(const Client& client, const std::string& recordPath, secureLocal& record);

struct secureApplyOptions {
  Clock* clock = nullptr;  // null: the system clock
  std::chrono::milliseconds deadline = kSecureTargetDeadline;
  // Test seam for crash safety: called after each state is saved
  // ("claiming", "claim-answered", "claimed", "executed"); true ends the step
  // there with nothing more written or sent, as a kill would.
  std::function<bool(std::string_view savedState)> stopAfter;
};

// The apply step for one request id: {id, state} with the service's state
// while it is not yet submitted, else the outcome of the one run.
Result<json::Value> secureApply(const Client& client, const std::string& profileDir, std::string_view requestId,
                                const secureApplyOptions& options = {});

// The operation table's entries secure_input_request and secure_input_apply.
Result<json::Value> secureInputRequestOperation(const Client& client, const std::string& profileDir,
                                                const json::Value& args);
Result<json::Value> secureInputApplyOperation(const Client& client, const std::string& profileDir,
                                              const json::Value& args);

}  // namespace aq::credentials
