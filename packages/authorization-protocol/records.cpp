/*
 * Defines what the protocol's records hash, sign, accept and look like in JSON. Digests, signed
 * bytes and resource versions all go through Fields, which joins values with their lengths, so
 * their order is part of the protocol. SecureForm builds on this in steps: SignedBytes feeds
 * Context, which Open uses to bind an envelope to its form, and Valid must hold before Open does
 * any work. The JSON tables are separate from the signed layout, so a new field has to be added to
 * both where it should be signed.
 */
#include "packages/authorization-protocol/records.h"

#include <string>

#include "packages/authorization-protocol/authorization.h"

namespace aq::authorization {

using json::Omit;
using json::field;

// Covers all six members, so even a changed Display gives another digest. Length prefixes keep
// neighbours apart: "ab" and "c" become 2:ab1:c, while "a" and "bc" become 1:a2:bc.
std::string Operation::Digest() const {
  return Hash(Fields({Adapter, Action, Resource, ResourceVersion, ConstraintsDigest, Display}));
}

// Derived from the ID and the credential version alone. Replacing credential version 1 by 2
// changes the result, while a new alias or state leaves it as it was.
std::string Connection::ResourceVersion() const {
  std::string version = std::to_string(CredentialVersion);
  return Hash(Fields({ID, version}));
}

// Numbers go in as decimal text, and the items follow the order of the JSON table below. Signature
// is left out because it is made over these bytes. Adding, removing or moving an item changes the
// bytes of every form, so signatures and envelopes made with the old layout no longer match; the
// label in front is there to tell layouts apart.
std::string SecureForm::SignedBytes() const {
  std::string protocol = std::to_string(ProtocolVersion);
  std::string key = std::to_string(KeyVersion);
  std::string credential = std::to_string(CredentialVersion);
  std::string expires = std::to_string(ExpiresUnix);
  return Fields({"orvane-credential-form-v2", protocol, ID, OrgID, AgentID, OwnerID, HostID, key, SessionID,
                 RequestID, InvocationID, OperationDigest, ConversationID, ConnectionID, credential, Schema,
                 SchemaDigest, Title, Target, Purpose, PublicKey, expires});
}

// A fixed label and the hash of the signed bytes, so the length does not grow with title or
// purpose. Open and the sealing side must compute exactly this text, or the derived key and the
// additional data both differ.
std::string SecureForm::Context() const { return "orvane-secure-input-v2:" + Hash(SignedBytes()); }

// Checks shape and limits, not authenticity. The org, agent, owner, host and conversation IDs, the
// public key, the expiry and the signature are not looked at, so callers that depend on them must
// check them.
bool SecureForm::Valid() const {
  // Limits count bytes, not characters: a title of four Chinese characters takes 12 of its 200
  // bytes in UTF-8.
  auto within = [](const std::string& s, std::size_t max) { return !s.empty() && s.size() <= max; };
  // The namespace is spelled out because inside this class the bare name SchemaDigest means the
  // string member, not the function.
  std::string schemaDigest = authorization::SchemaDigest(Schema);
  // An unknown schema gives an empty digest. Without the test for empty, a form with an unknown
  // schema and an empty SchemaDigest would pass the comparison.
  return ProtocolVersion == 2 && IDPattern.match(ID) && IDPattern.match(ConnectionID) &&
         IDPattern.match(RequestID) && IDPattern.match(SessionID) && IDPattern.match(InvocationID) &&
         DigestPattern.match(OperationDigest) && !schemaDigest.empty() && SchemaDigest == schemaDigest &&
         CredentialVersion > 0 && KeyVersion > 0 && within(Title, 200) && within(Target, 500) &&
         within(Purpose, 500);
}

// ---------------------------------------------------------------------------
// Field tables: the one declaration of each record's JSON form.

const json::FieldTable<Operation>& Operation::jsonFields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // good; C++ makes this first initialisation thread-safe. The other tables work the same way.
  // resource_version is stored text here, whereas Connection computes its own.
  static const json::FieldTable<Operation> t{
      field("adapter", &Operation::Adapter),
      field("action", &Operation::Action),
      field("resource", &Operation::Resource),
      field("resource_version", &Operation::ResourceVersion),
      field("constraints_digest", &Operation::ConstraintsDigest),
      field("display", &Operation::Display),
  };
  return t;
}

const json::FieldTable<Connection>& Connection::jsonFields() {
  // ResourceVersion is a method and has no entry; whoever reads this JSON can derive it from id
  // and credential_version. conversation_id is left out when empty.
  static const json::FieldTable<Connection> t{
      field("conversation_id", &Connection::ConversationID, Omit::Empty),
      field("id", &Connection::ID),
      field("org_id", &Connection::OrgID),
      field("owner_id", &Connection::OwnerID),
      field("agent_id", &Connection::AgentID),
      field("host_id", &Connection::HostID),
      field("key_version", &Connection::KeyVersion),
      field("alias", &Connection::Alias),
      field("provider", &Connection::Provider),
      field("state", &Connection::State),
      field("credential_version", &Connection::CredentialVersion),
      field("saved", &Connection::Saved),
      field("cleanup_state", &Connection::CleanupState),
      field("provider_revocation", &Connection::ProviderRevocation),
  };
  return t;
}

const json::FieldTable<SecureForm>& SecureForm::jsonFields() {
  // Some keys are longer than their members: SessionID is authorization_session_id and RequestID
  // is authorization_request_id. Signature appears here although SignedBytes skips it. Signatures
  // cover the text from SignedBytes and not this JSON, so key order or spacing in the JSON cannot
  // break them.
  static const json::FieldTable<SecureForm> t{
      field("protocol_version", &SecureForm::ProtocolVersion),
      field("id", &SecureForm::ID),
      field("org_id", &SecureForm::OrgID),
      field("agent_id", &SecureForm::AgentID),
      field("owner_id", &SecureForm::OwnerID),
      field("host_id", &SecureForm::HostID),
      field("key_version", &SecureForm::KeyVersion),
      field("authorization_session_id", &SecureForm::SessionID),
      field("authorization_request_id", &SecureForm::RequestID),
      field("invocation_id", &SecureForm::InvocationID),
      field("operation_digest", &SecureForm::OperationDigest),
      field("conversation_id", &SecureForm::ConversationID),
      field("connection_id", &SecureForm::ConnectionID),
      field("credential_version", &SecureForm::CredentialVersion),
      field("schema", &SecureForm::Schema),
      field("schema_digest", &SecureForm::SchemaDigest),
      field("title", &SecureForm::Title),
      field("target", &SecureForm::Target),
      field("purpose", &SecureForm::Purpose),
      field("public_key", &SecureForm::PublicKey),
      field("expires_unix", &SecureForm::ExpiresUnix),
      field("signature", &SecureForm::Signature),
  };
  return t;
}

const json::FieldTable<MailTemplate>& MailTemplate::jsonFields() {
  // The table sets no limits on recipients, subject or body; those are enforced by Valid, which
  // has to be called separately.
  static const json::FieldTable<MailTemplate> t{
      field("to", &MailTemplate::To),
      field("subject", &MailTemplate::Subject),
      field("body", &MailTemplate::Body),
  };
  return t;
}

const json::FieldTable<Session>& Session::jsonFields() {
  // No entry is marked Omit::Empty, so a session writes all its keys, empty or not.
  static const json::FieldTable<Session> t{
      field("id", &Session::ID),
      field("org_id", &Session::OrgID),
      field("agent_id", &Session::AgentID),
      field("owner_id", &Session::OwnerID),
      field("host_id", &Session::HostID),
      field("key_version", &Session::KeyVersion),
      field("config_version", &Session::ConfigVersion),
      field("conversation_id", &Session::ConversationID),
      field("task_id", &Session::TaskID),
      field("thread_id", &Session::ThreadID),
      field("runtime_id", &Session::RuntimeID),
      field("device_id", &Session::DeviceID),
      field("instance_id", &Session::InstanceID),
      field("state", &Session::State),
      field("created_at", &Session::CreatedAt),
      field("expires_at", &Session::ExpiresAt),
      field("idle_expires_at", &Session::IdleExpiresAt),
  };
  return t;
}

const json::FieldTable<Request>& Request::jsonFields() {
  // The operation is nested as an object beside its digest. The table does not compare the two;
  // Operation::Digest gives the value to check against. grant_id, client_decision_id and scope are
  // left out when empty, so readers must accept a request without them.
  static const json::FieldTable<Request> t{
      field("id", &Request::ID),
      field("authorization_session_id", &Request::SessionID),
      field("invocation_id", &Request::InvocationID),
      field("operation", &Request::Operation),
      field("operation_digest", &Request::OperationDigest),
      field("supported_scopes", &Request::SupportedScopes),
      field("state", &Request::State),
      field("version", &Request::Version),
      field("expires_at", &Request::ExpiresAt),
      field("grant_id", &Request::GrantID, Omit::Empty),
      field("client_decision_id", &Request::DecisionID, Omit::Empty),
      field("scope", &Request::Scope, Omit::Empty),
  };
  return t;
}

const json::FieldTable<Execution>& Execution::jsonFields() {
  // completed_at and result_code are left out when empty, so a reader must not expect them in each
  // execution.
  static const json::FieldTable<Execution> t{
      field("id", &Execution::ID),
      field("request_id", &Execution::RequestID),
      field("authorization_session_id", &Execution::SessionID),
      field("operation_digest", &Execution::OperationDigest),
      field("grant_id", &Execution::GrantID),
      field("state", &Execution::State),
      field("started_at", &Execution::StartedAt),
      field("completed_at", &Execution::CompletedAt, Omit::Empty),
      field("result_code", &Execution::ResultCode, Omit::Empty),
  };
  return t;
}

const json::FieldTable<Envelope>& Envelope::jsonFields() {
  // The key public_key also occurs in SecureForm, but it is a separate member here and says
  // nothing about the form's key.
  static const json::FieldTable<Envelope> t{
      field("public_key", &Envelope::PublicKey),
      field("nonce", &Envelope::Nonce),
      field("ciphertext", &Envelope::Ciphertext),
  };
  return t;
}

const json::FieldTable<Capabilities>& Capabilities::jsonFields() {
  // Three keys differ from their members: Scopes is supported_scopes, FileEnforcement is
  // file_operation_enforcement and CredentialTransport keeps its name in snake case only. Renaming
  // a member is harmless to the JSON; renaming a key is not.
  static const json::FieldTable<Capabilities> t{
      field("protocol_version", &Capabilities::ProtocolVersion),
      field("platform", &Capabilities::Platform),
      field("supported_scopes", &Capabilities::Scopes),
      field("credential_transport", &Capabilities::CredentialTransport),
      field("protected_storage", &Capabilities::ProtectedStorage),
      field("file_operation_enforcement", &Capabilities::FileEnforcement),
      field("host_approval", &Capabilities::HostApproval),
      field("native_auth_types", &Capabilities::NativeAuthTypes),
      field("local_presence_required", &Capabilities::LocalPresenceRequired),
  };
  return t;
}

const json::FieldTable<MailBinding>& MailBinding::jsonFields() {
  // MailJob and MailRule both embed this table, so a key added here appears in both and must not
  // clash with their own keys, such as id or state.
  static const json::FieldTable<MailBinding> t{
      field("org_id", &MailBinding::OrgID),
      field("owner_id", &MailBinding::OwnerID),
      field("agent_id", &MailBinding::AgentID),
      field("host_id", &MailBinding::HostID),
      field("key_version", &MailBinding::KeyVersion),
      field("config_version", &MailBinding::ConfigVersion),
      field("connection_id", &MailBinding::ConnectionID),
      field("credential_version", &MailBinding::CredentialVersion),
      field("conversation_id", &MailBinding::ConversationID),
  };
  return t;
}

const json::FieldTable<MailQuery>& MailQuery::jsonFields() {
  // uid and uid_validity are left out when empty, while the other search terms are written even
  // when empty.
  static const json::FieldTable<MailQuery> t{
      field("from", &MailQuery::From),
      field("subject", &MailQuery::Subject),
      field("since", &MailQuery::Since),
      field("before", &MailQuery::Before),
      field("limit", &MailQuery::Limit),
      field("uid", &MailQuery::UID, Omit::Empty),
      field("uid_validity", &MailQuery::UIDValidity, Omit::Empty),
  };
  return t;
}

const json::FieldTable<MailJob>& MailJob::jsonFields() {
  // Joined from three groups in order: lookback_days, then the binding's keys, then the job's own.
  // The binding's keys stand at the level of the job's and not under a key "binding". Query, by
  // contrast, is an object of its own.
  static const json::FieldTable<MailJob> t(json::joinFields<MailJob>({
      {field("lookback_days", &MailJob::LookbackDays, Omit::Empty)},
      json::embed(&MailJob::Binding),
      {
          field("id", &MailJob::ID),
          field("action", &MailJob::Action),
          field("query", &MailJob::Query),
          field("rule_id", &MailJob::RuleID, Omit::Empty),
          field("rule_revision", &MailJob::RuleRevision, Omit::Empty),
          field("interval_seconds", &MailJob::IntervalSeconds),
          field("expires_at", &MailJob::ExpiresAt),
          field("next_run_at", &MailJob::NextRunAt),
          field("state", &MailJob::State),
          field("revision", &MailJob::Revision),
          field("last_run_id", &MailJob::LastRunID, Omit::Empty),
          field("reason", &MailJob::Reason, Omit::Empty),
      },
  }));
  return t;
}

const json::FieldTable<MailRule>& MailRule::jsonFields() {
  // The binding is merged into the rule as in MailJob, while the template stays nested under its
  // key. No key of the rule's own group is left out when empty.
  static const json::FieldTable<MailRule> t(json::joinFields<MailRule>({
      json::embed(&MailRule::Binding),
      {
          field("id", &MailRule::ID),
          field("template", &MailRule::Template),
          field("daily_limit", &MailRule::DailyLimit),
          field("expires_at", &MailRule::ExpiresAt),
          field("state", &MailRule::State),
          field("revision", &MailRule::Revision),
      },
  }));
  return t;
}

const json::FieldTable<MailItem>& MailItem::jsonFields() {
  // Both uid keys are written even when empty, unlike in MailQuery.
  static const json::FieldTable<MailItem> t{
      field("uid", &MailItem::UID),
      field("uid_validity", &MailItem::UIDValidity),
      field("date", &MailItem::Date),
      field("matched_search", &MailItem::MatchedSearch),
      field("attachment_count", &MailItem::AttachmentCount),
  };
  return t;
}

const json::FieldTable<MailRun>& MailRun::jsonFields() {
  // rule_id, completed_at, result_code and items are left out when empty, so a run without items
  // has no items key instead of an empty list.
  static const json::FieldTable<MailRun> t{
      field("id", &MailRun::ID),
      field("job_id", &MailRun::JobID),
      field("rule_id", &MailRun::RuleID, Omit::Empty),
      field("owner_id", &MailRun::OwnerID),
      field("host_id", &MailRun::HostID),
      field("started_at", &MailRun::StartedAt),
      field("completed_at", &MailRun::CompletedAt, Omit::Empty),
      field("state", &MailRun::State),
      field("result_code", &MailRun::ResultCode, Omit::Empty),
      field("items", &MailRun::Items, Omit::Empty),
  };
  return t;
}

const json::FieldTable<MailWork>& MailWork::jsonFields() {
  // Carries the run together with its job, and the rule when there is one: rule is left out when
  // empty, the other three keys are not.
  static const json::FieldTable<MailWork> t{
      field("run", &MailWork::Run),
      field("job", &MailWork::Job),
      field("rule", &MailWork::Rule, Omit::Empty),
      field("execute", &MailWork::Execute),
  };
  return t;
}

}  // namespace aq::authorization
