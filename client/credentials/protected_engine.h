// The protected-operation engine: one narrow action (a metadata-only mail
// search or read, a website login, the deletion of one listed file) that a
// human owner approves on the service before this host performs it with a
// secret the agent never sees. Each operation is one journal record in the
// service's directory; every step is saved before the next step that cannot
// be repeated, so a restart resumes an operation and never executes it twice.
//
// Every failure is the one opaque secure-input error. Most failures still come
// with the record's result, so a caller sees where the operation stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/base/mutex.h"
#include "client/core/api_client.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/imap_mail.h"
#include "client/credentials/mail_query.h"
#include "client/credentials/protected_files.h"
#include "client/credentials/secret.h"
#include "client/credentials/smtp_mail.h"
#include "client/credentials/stamped_paths.h"
#include "client/credentials/website_login.h"
#include "packages/authorization-protocol/records.h"

namespace aq::credentials {

// The largest journal record that is read back.
inline constexpr std::size_t kJournalMaxBytes = 131072;
// How long a published credential form may be filled in.
inline constexpr int64_t kFormLifetimeSeconds = 540;

// What a caller asks for. The broker decodes it strictly.
struct protectedInvocation {
  std::string provider;  // "imap" or "plumora-web"; optional
  std::string owner_id;
  std::string conversation_id;
  std::string id;  // the invocation and journal id
  std::string task_id;
  std::string thread_id;
  std::string runtime_id;
  std::string action;  // "mail.search", "mail.read", "web.login", "file.delete", "system.authorize"
  mailQuery query;
  std::string file_id;

  static const json::FieldTable<protectedInvocation>& jsonFields();
};
bool sameInvocation(const protectedInvocation& a, const protectedInvocation& b);

// The journal record "authorization-<id>.json" of one operation.
struct protectedRecord {
  protectedInvocation input;
  std::string server;
  std::string config_version;
  authorization::Session session;
  authorization::Request request;
  authorization::Connection connection;
  std::optional<authorization::SecureForm> form;
  // The form's X25519 private key: held only until the envelope is opened or
  // the key is scrubbed.
  Secret private_key;
  std::optional<protectedFileSnapshot> file;
  std::string state;
  bool credential_attempted = false;
  bool credential_validated = false;
  bool credential_reported = false;
  bool saved = false;
  bool execution_attempted = false;
  bool execution_reported = false;
  std::string result_code;
  std::optional<mailResult> mail_result;
  std::optional<webLoginResult> web_result;

  // Overwrites the private key and drops it.
  void dropKey() {
    private_key.wipe();
    private_key = Secret();
  }

  static const json::FieldTable<protectedRecord>& jsonFields();
};

// What every step answers.
struct protectedResult {
  std::string id;
  std::string authorization_session_id;
  std::string authorization_request_id;
  std::string credential_request_id;  // the form id, when there is a form
  std::string state;
  std::string result_code;
  std::optional<mailResult> mail_result;
  std::optional<webLoginResult> web_result;

  static const json::FieldTable<protectedResult>& jsonFields();
};

// The record's result.
protectedResult resultOf(const protectedRecord& record);

// A step's result with its error (unset on success).
struct protectedStep {
  protectedResult result;
  Status status;
};

// "plumora-web" when the host's website is the build's website, else "imap".
std::string provider(const credentialHostConfig& config);

// "owner.json" of an owner directory on a multi-user host: whose directory it
// is. A missing or empty provider reads as "imap".
struct ownerRecord {
  std::string owner_id;
  std::string conversation_id;
  std::string provider;
  static const json::FieldTable<ownerRecord>& jsonFields();
};
inline constexpr const char* kOwnerRecordFile = "owner.json";
inline constexpr const char* kOwnerDirPrefix = "owner-";
inline constexpr std::size_t kOwnerRecordMaxBytes = 1024;
// The owner directory's "owner.json": a private regular file, not a link.
Result<ownerRecord> readOwnerRecord(const std::string& ownerDir);

// Whether the host serves the provider ("imap" or "plumora-web").
bool supportsProvider(const credentialHostConfig& config, const std::string& provider);
// The owner directory's name after "owner-", and a per-owner connection id.
std::string ownerNamespace(const std::string& hostID, const std::string& ownerID, const std::string& conversationID,
                           const std::string& provider);
std::string multiUserConnection(const std::string& hostID, const std::string& ownerID,
                                const std::string& conversationID, int64_t keyVersion, const std::string& provider);

// Hash of the query's compact JSON (keys in declared order, <, > and &
// escaped): what the owner approves a mail operation against.
std::string mailConstraintsDigest(const mailQuery& query);

// The session key: the same caller, task and thread on the same host always
// ask the service for the same session.
std::string sessionKey(const std::string& orgID, const std::string& agentID, const credentialHostConfig& config,
                       const protectedInvocation& input);
// The form id of an invocation.
std::string formID(const std::string& invocationID);

// One credential service: a directory of journal records, the host
// configuration it was made with, and the adapters it runs operations with.
class credentialService {
 public:
  explicit credentialService(Client c) : client(std::move(c)) {}
  credentialService(const credentialService&) = delete;
  credentialService& operator=(const credentialService&) = delete;

  std::string rootDir;  // a per-owner child's root directory; empty in the root
  // Per-owner children by namespace, touched only under the root's mu.
  std::map<std::string, std::unique_ptr<credentialService>> children;
  std::shared_ptr<const protectedSMTP> smtp;
  Mutex mu;  // held for one whole step of any operation
  Client client;
  std::string dir;
  credentialHostConfig config;
  std::string configVersion;
  std::shared_ptr<const protectedMail> mail;
  std::shared_ptr<const protectedWeb> web;  // unset: the build's website adapter
  // Decrypted credentials the owner chose not to keep, by invocation id.
  std::map<std::string, Secret> ephemeral AQ_GUARDED_BY(mu);
  Clock* clock = nullptr;  // unset: the system clock
  // The last passed test of the host configuration, kept while its file and
  // directories are provably unchanged; its margin serves the journal too.
  mutable stampedVerdict configVerdict;
  // The results of operations no step can change any more, by id, each with
  // the stamp of the journal file it was read from.
  struct settledAnswer {
    platform::FileStamp stamp;
    protectedResult result;
  };
  Mutex settledMu;
  std::map<std::string, std::shared_ptr<const settledAnswer>> settled AQ_GUARDED_BY(settledMu);

  // The journal file of one operation.
  std::string path(const std::string& id) const;
  // Where the host configuration and the signing key are read.
  std::string signingDir() const;
  void clearEphemeral(const std::string& id) AQ_REQUIRES(mu);

  // Starts an operation, or answers the one already started under the id.
  protectedStep begin(const protectedInvocation& invocation) AQ_EXCLUDES(mu);
  // Registers a journaled operation with the service.
  Status initialize(protectedRecord& record) AQ_REQUIRES(mu);
  // One step of the operation. proceed (a caller's status request) lets it
  // register and execute; without it (the sweep) it only polls and records.
  protectedStep advanceLive(const std::shared_ptr<CancelToken>& cancel, const std::string& id, bool proceed)
      AQ_EXCLUDES(mu);

  // The service that serves an owner's request: the root itself on a
  // single-user host, a per-owner child (created on first use) on a
  // multi-user one. Children live as long as the root.
  Result<credentialService*> forProvider(const std::string& ownerID, const std::string& conversationID,
                                         const std::string& provider) AQ_EXCLUDES(mu);
  Result<credentialService*> ownerService(const std::string& ownerID, const std::string& conversationID,
                                          const std::string& provider, bool checked) AQ_EXCLUDES(mu);

  // One maintenance pass of the root (the broker's every 5 s), one sweep of
  // this service, and the erasure of a journal key that may no longer be used.
  void maintain(const std::shared_ptr<CancelToken>& cancel);
  void sweep(const std::shared_ptr<CancelToken>& cancel);
  void scrubExpiredJournalKey(const std::string& id) AQ_EXCLUDES(mu);
  Status scrubJournalKeyLocked(const std::string& id, bool revoked) AQ_REQUIRES(mu);

  // One mail step of the root: re-reports receipts left unreported, then
  // claims and runs at most one due mail job.
  void tickMail(const std::shared_ptr<CancelToken>& cancel);
  // How long one mail run may take; tests shorten it.
  std::chrono::milliseconds mailRunDeadline{50000};

  Status save(const protectedRecord& record) const;
  Result<protectedRecord> load(const std::string& id) const;
  // The host configuration on disk is still this one, and isolation verified.
  Status current() const;
  // One host-signed request to the service; the answer goes to target.
  Status api(const std::string& method, const std::string& path, const json::Value& body,
             json::Value* target) const;

  // Internals of the step, public for the website step and the sweep.
  Status credentials(const std::shared_ptr<CancelToken>& cancel, protectedRecord& record) AQ_REQUIRES(mu);
  Status report(protectedRecord& record) AQ_REQUIRES(mu);
  protectedStep advanceWebLogin(const std::shared_ptr<CancelToken>& cancel, protectedRecord& record)
      AQ_REQUIRES(mu);

 private:
  TimePoint now() const { return (clock != nullptr ? *clock : systemClock()).now(); }
  int64_t nowUnix() const;
  const protectedWeb& webAdapter() const;
  protectedStep beginLocked(const protectedInvocation& invocation) AQ_REQUIRES(mu);
  // The answer of a settled operation whose journal file is unchanged.
  std::optional<protectedResult> settledResult(const std::string& id) AQ_EXCLUDES(settledMu);
  void keepSettled(const std::string& id, const platform::FileStamp& stamp, const protectedResult& result)
      AQ_EXCLUDES(settledMu);
  protectedStep advanceLocked(const std::shared_ptr<CancelToken>& cancel, protectedRecord& record, bool proceed)
      AQ_REQUIRES(mu);
  Status publishForm(protectedRecord& record);
  // Request 8 and request 9 of the protocol.
  Status completeInput(const protectedRecord& record, const char* state) const;
  Status reportConnection(const protectedRecord& record, const char* state) const;
  std::string vaultSlotOf(const protectedRecord& record) const;
  // Request 7 and the opening of its envelope; the form's key is erased and
  // the record saved whatever the outcome.
  Result<Secret> claimCredential(protectedRecord& record) const;
  // Saves the attempt ("unknown"), then request 10: true only when the
  // service says this invocation may run now.
  Result<bool> attemptExecution(protectedRecord& record) const;
  // Saves the outcome and reports it.
  protectedStep finishExecution(protectedRecord& record) AQ_REQUIRES(mu);
};

}  // namespace aq::credentials
