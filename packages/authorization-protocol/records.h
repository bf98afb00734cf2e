// The records the credential host and the service exchange about protected
// operations and mail automation. Their JSON form is both the wire format and
// the form kept in the host's journals and receipts: members in declared
// order, the omit rules below, times in RFC 3339 (a fraction only when it is
// not zero), and lenient reading (undeclared members ignored, missing ones
// left at their zero value). Each record's field table drives both its writer
// and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/base/time.h"

namespace aq::authorization {

// A time that may be absent: left out of JSON then.
using OptionalTime = std::optional<TimePoint>;

// The protected action a human approves.
struct Operation {
  std::string Adapter;
  std::string Action;  // "mail.search", "mail.read", "web.login", "file.delete", ...
  std::string Resource;
  std::string ResourceVersion;
  std::string ConstraintsDigest;
  std::string Display;

  // Hash of Fields of the six members in order.
  std::string Digest() const;

  bool operator==(const Operation&) const = default;
  static const json::FieldTable<Operation>& jsonFields();
};

// A credential connection as the service records it.
struct Connection {
  std::string ConversationID;  // omitted when empty
  std::string ID;
  std::string OrgID;
  std::string OwnerID;
  std::string AgentID;
  std::string HostID;
  int64_t KeyVersion = 0;
  std::string Alias;
  std::string Provider;
  std::string State;  // "active", "revoked", ...
  int64_t CredentialVersion = 0;
  bool Saved = false;  // whether the credential is kept on the host for later use
  std::string CleanupState;
  std::string ProviderRevocation;

  // Hash of Fields of id and credential_version in decimal.
  std::string ResourceVersion() const;

  bool operator==(const Connection&) const = default;
  static const json::FieldTable<Connection>& jsonFields();
};

// The credential form the host publishes for a human to fill in.
struct SecureForm {
  int64_t ProtocolVersion = 0;  // must be 2
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  std::string OwnerID;
  std::string HostID;
  int64_t KeyVersion = 0;
  std::string SessionID;
  std::string RequestID;
  std::string InvocationID;
  std::string OperationDigest;
  std::string ConversationID;
  std::string ConnectionID;
  int64_t CredentialVersion = 0;
  std::string Schema;  // "api_key", "password_pair" or "otp"
  std::string SchemaDigest;
  std::string Title;
  std::string Target;
  std::string Purpose;
  std::string PublicKey;  // the form's X25519 key, standard base64
  int64_t ExpiresUnix = 0;
  std::string Signature;  // standard base64 Ed25519 signature over SignedBytes; not signed itself

  // Fields of the form label and the 21 members before the signature.
  std::string SignedBytes() const;
  // "orvane-secure-input-v2:" and Hash of SignedBytes: the key-derivation
  // info and the additional data of the envelope, binding it to every signed
  // member.
  std::string Context() const;
  // The protocol version, identifier and digest patterns, the schema digest,
  // the positive versions and the text lengths (not expiry, not signature;
  // the public key is tested by Open).
  bool Valid() const;

  bool operator==(const SecureForm&) const = default;
  static const json::FieldTable<SecureForm>& jsonFields();
};

// The fixed content of a templated mail.
struct MailTemplate {
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;

  // 1..10 valid, distinct (after Unicode lower-casing) recipients; a subject
  // of 1..200 bytes without line breaks or NUL; a body of 1..8000 bytes
  // without NUL.
  bool Valid() const;

  bool operator==(const MailTemplate&) const = default;
  static const json::FieldTable<MailTemplate>& jsonFields();
};

// An authorization session.
struct Session {
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  std::string OwnerID;
  std::string HostID;
  int64_t KeyVersion = 0;
  std::string ConfigVersion;
  std::string ConversationID;
  std::string TaskID;
  std::string ThreadID;
  std::string RuntimeID;
  std::string DeviceID;
  std::string InstanceID;
  std::string State;  // "active" for a usable session
  TimePoint CreatedAt = kZeroTime;
  TimePoint ExpiresAt = kZeroTime;
  TimePoint IdleExpiresAt = kZeroTime;

  bool operator==(const Session&) const = default;
  static const json::FieldTable<Session>& jsonFields();
};

// An authorization request for one operation.
struct Request {
  std::string ID;
  std::string SessionID;
  std::string InvocationID;
  authorization::Operation Operation;
  std::string OperationDigest;
  std::vector<std::string> SupportedScopes;
  std::string State;  // "approved", "denied", "expired", "cancelled", ...
  int64_t Version = 0;
  TimePoint ExpiresAt = kZeroTime;
  std::string GrantID;     // omitted when empty
  std::string DecisionID;  // omitted when empty
  std::string Scope;       // omitted when empty

  bool operator==(const Request&) const = default;
  static const json::FieldTable<Request>& jsonFields();
};

// The claim of one approved execution.
struct Execution {
  std::string ID;
  std::string RequestID;
  std::string SessionID;
  std::string OperationDigest;
  std::string GrantID;
  std::string State;
  TimePoint StartedAt = kZeroTime;
  OptionalTime CompletedAt;
  std::string ResultCode;  // omitted when empty

  bool operator==(const Execution&) const = default;
  static const json::FieldTable<Execution>& jsonFields();
};

// A credential a human entered into a form, sealed to the form's key.
struct Envelope {
  std::string PublicKey;   // the sender's X25519 key, standard base64
  std::string Nonce;       // 12 bytes, standard base64
  std::string Ciphertext;  // ciphertext and tag, standard base64

  bool operator==(const Envelope&) const = default;
  static const json::FieldTable<Envelope>& jsonFields();
};

// What a credential host offers.
struct Capabilities {
  int64_t ProtocolVersion = 0;
  std::string Platform;
  std::vector<std::string> Scopes;
  bool CredentialTransport = false;
  std::string ProtectedStorage;
  std::string FileEnforcement;
  bool HostApproval = false;
  std::vector<std::string> NativeAuthTypes;
  bool LocalPresenceRequired = false;

  bool operator==(const Capabilities&) const = default;
  static const json::FieldTable<Capabilities>& jsonFields();
};

// Binds a mail job or rule to one host configuration and one credential
// connection; embedded, its members stand in the enclosing object.
struct MailBinding {
  std::string OrgID;
  std::string OwnerID;
  std::string AgentID;
  std::string HostID;
  int64_t KeyVersion = 0;
  std::string ConfigVersion;
  std::string ConnectionID;
  int64_t CredentialVersion = 0;
  std::string ConversationID;

  // All nine members.
  bool operator==(const MailBinding&) const = default;
  static const json::FieldTable<MailBinding>& jsonFields();
};

// A mail search query inside a job.
struct MailQuery {
  std::string From;
  std::string Subject;
  std::string Since;   // year-month-day
  std::string Before;  // year-month-day
  int64_t Limit = 0;
  uint32_t UID = 0;          // omitted when 0
  uint32_t UIDValidity = 0;  // omitted when 0

  bool operator==(const MailQuery&) const = default;
  static const json::FieldTable<MailQuery>& jsonFields();
};

// A scheduled mail job.
struct MailJob {
  int64_t LookbackDays = 0;  // omitted when 0
  MailBinding Binding;       // embedded
  std::string ID;
  std::string Action;  // "mail.search" or "mail.send"
  MailQuery Query;
  std::string RuleID;        // omitted when empty
  int64_t RuleRevision = 0;  // omitted when 0
  int64_t IntervalSeconds = 0;
  TimePoint ExpiresAt = kZeroTime;
  TimePoint NextRunAt = kZeroTime;
  std::string State;
  int64_t Revision = 0;
  std::string LastRunID;  // omitted when empty
  std::string Reason;     // omitted when empty

  bool operator==(const MailJob&) const = default;
  static const json::FieldTable<MailJob>& jsonFields();
};

// An owner-approved rule for sending one templated mail.
struct MailRule {
  MailBinding Binding;  // embedded
  std::string ID;
  MailTemplate Template;
  int64_t DailyLimit = 0;
  TimePoint ExpiresAt = kZeroTime;
  std::string State;
  int64_t Revision = 0;

  bool operator==(const MailRule&) const = default;
  static const json::FieldTable<MailRule>& jsonFields();
};

// One metadata-only result of a mail search: no sender, subject or content.
struct MailItem {
  uint32_t UID = 0;
  uint32_t UIDValidity = 0;
  std::string Date;
  bool MatchedSearch = false;
  int64_t AttachmentCount = 0;

  bool operator==(const MailItem&) const = default;
  static const json::FieldTable<MailItem>& jsonFields();
};

// One run of a mail job.
struct MailRun {
  std::string ID;  // 32 lowercase hex
  std::string JobID;
  std::string RuleID;  // omitted when empty
  std::string OwnerID;
  std::string HostID;
  TimePoint StartedAt = kZeroTime;
  OptionalTime CompletedAt;
  std::string State;
  std::string ResultCode;       // omitted when empty
  std::vector<MailItem> Items;  // omitted when empty

  bool operator==(const MailRun&) const = default;
  static const json::FieldTable<MailRun>& jsonFields();
};

// The answer to a mail-job claim.
struct MailWork {
  MailRun Run;
  MailJob Job;
  std::optional<MailRule> Rule;  // omitted when absent
  bool Execute = false;          // whether the host is to run the job now

  bool operator==(const MailWork&) const = default;
  static const json::FieldTable<MailWork>& jsonFields();
};

// Reads one record leniently from exactly one JSON value: undeclared members
// are ignored, missing ones keep their value, keys match ASCII
// case-insensitively after an exact match. A member of the wrong type is the
// decoder's error (the rest of the record is still read).
template <json::JsonRecord T>
Status readRecord(std::string_view text, T& out) {
  return json::decode(text, out, json::kLenient);
}

// The record's JSON in declared member order; <, > and & escaped unless the
// options say otherwise.
template <json::JsonRecord T>
std::string writeRecord(const T& record, const json::WriteOptions& opts = {}) {
  return json::encode(record, opts);
}

}  // namespace aq::authorization
