// What the Codex bridge keeps on disk: one state directory per primary
// conversation ("state.json" and the reply archives of runs) and one
// execution ledger per profile (its identity, receipts and claims). Together
// they make each incoming message run Codex at most once and be answered at
// most once, across restarts, crashes and changes of scope.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/bridge_options.h"
#include "client/core/api_client.h"
#include "client/core/inbox.h"

namespace aq {
class ReplySession;
}

namespace aq::bridges {

class BridgeHealth;

inline constexpr std::string_view kPhasePreflight = "preflight";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseReply = "reply";
inline constexpr std::string_view kPhaseSkipped = "skipped";

inline constexpr std::string_view kOutcomeReplied = "replied";
inline constexpr std::string_view kOutcomeSkipped = "skipped";
inline constexpr std::string_view kOutcomeNotSent = "not_sent";
inline constexpr std::string_view kOutcomeCursorProcessed = "cursor_processed";

// Ledger files are read up to this size; anything larger is evidence that
// cannot be trusted, not data.
inline constexpr std::uint64_t kLedgerFileLimit = 8u * 1024 * 1024;

struct CodexBridgeTurn {
  std::string message_id;
  std::string input;
  std::string reply;
  bool skipped = false;
  std::string sender_id;
  std::string sender_name;
  std::string reply_to;

  bool operator==(const CodexBridgeTurn&) const = default;
  static const json::FieldTable<CodexBridgeTurn>& jsonFields();
};

struct CodexBridgePending {
  int64_t event_id = 0;
  CodexBridgeMessage message;
  std::vector<CodexBridgeMessage> messages;
  std::vector<int64_t> event_ids;
  std::string phase;
  std::string reply;
  bool activity_failed = false;

  static const json::FieldTable<CodexBridgePending>& jsonFields();
};

struct CodexBridgeState {
  int64_t version = 1;
  std::string Server;
  std::string User;
  std::string Workspace;
  std::string Conversation;
  std::string Sandbox;
  int64_t cursor = 0;
  std::optional<CodexBridgePending> pending;
  std::vector<CodexBridgeTurn> history;
  // Absent in states written before conversations had histories of their own.
  std::optional<std::map<std::string, std::vector<CodexBridgeTurn>>> histories;
  std::string conversation_scope;
  std::vector<std::string> conversation_ids;

  static const json::FieldTable<CodexBridgeState>& jsonFields();
};

struct CodexLedgerIdentity {
  std::string Server;
  std::string User;
  std::string Workspace;

  bool operator==(const CodexLedgerIdentity&) const = default;
  static const json::FieldTable<CodexLedgerIdentity>& jsonFields();
};

struct CodexReceipt {
  std::string message_id;
  int64_t event_id = 0;
  bool sent = false;
  std::string outcome;

  static const json::FieldTable<CodexReceipt>& jsonFields();
};

// The refusals of opening a bridge and of its ledger operations.
extern const ErrorIdentity kErrNoAgentIdentity;        // "profile has no Agent identity"
extern const ErrorIdentity kErrInvalidBridgeState;     // "invalid Codex bridge state; do not delete ..."
extern const ErrorIdentity kErrStateOfAnotherIdentity; // "Codex bridge state belongs to another identity ..."
extern const ErrorIdentity kErrInvalidPendingWork;     // "invalid pending Codex work; state retained"
extern const ErrorIdentity kErrInvalidSavedScope;      // "invalid saved Codex conversation scope; state retained"
extern const ErrorIdentity kErrPendingScopeChange;     // "finish pending Codex work using the previous conversation scope ..."
extern const ErrorIdentity kErrInvalidPendingConversation;  // "invalid pending Codex conversation; state retained"
extern const ErrorIdentity kErrPendingSandboxChange;   // "finish pending Codex work using the previous sandbox ..."
extern const ErrorIdentity kErrInvalidReceipt;         // "invalid Codex message receipt"
extern const ErrorIdentity kErrReconciliation;         // "Codex execution evidence requires reconciliation; state retained"
extern const ErrorIdentity kErrInspectPreflightArchive;   // "cannot inspect preflight reply archive; state retained"
extern const ErrorIdentity kErrPreflightArchiveNotEmpty;  // "preflight reply archive is not an empty regular file; ..."
extern const ErrorIdentity kErrRemovePreflightArchive;    // "cannot remove empty preflight reply archive; state retained"

// SHA-256 of the text's bytes in 64 lower-case hexadecimal characters: the
// file-system name of a conversation's state directory and of a message's
// ledger files.
std::string codexMessageKey(std::string_view text);

// The coded "delivery_reconciliation_required" error around kErrReconciliation.
Error reconciliationError();

// Reads one ledger or state file into record: the path is examined without
// following links and its own errors (not-found included) come back
// unchanged; anything but a regular file of at most 8 MiB holding exactly one
// JSON value of the record's shape is the reconciliation error.
Status readLedgerFileValue(const std::string& path, json::Value& out);
template <class T>
Status readLedgerFile(const std::string& path, T& record) {
  json::Value v;
  AQ_TRY(readLedgerFileValue(path, v));
  if (!json::fromJSON(v, record, json::kLenient).ok()) return reconciliationError();
  return Status::success();
}

// One conversation of GET /v1/conversations, as the bridge judges it.
struct CodexBridgeConversation {
  std::string id;
  std::string kind;
  std::string org_id;
  bool automation_paused = false;
  std::string management_manager_id;
  std::string management_employee_id;

  static const json::FieldTable<CodexBridgeConversation>& jsonFields();
};

struct ConversationAccess {
  bool authorized = false;
  bool paused = false;
};

extern const ErrorIdentity kErrEmployeeOrgUnavailable;  // "authenticated employee organization is unavailable"
extern const ErrorIdentity kErrDefaultTargetNotAdminDirect;  // "default bridge target must be the administrator direct conversation"

// ---- message loop (message_loop.cpp) ----
extern const ErrorIdentity kErrUnfinishedWork;  // "cannot send unfinished Codex work"
// The history of one conversation holds at most this many turns, and its
// compact JSON (HTML characters escaped) at most this many bytes.
inline constexpr std::size_t kHistoryTurnLimit = 6;
inline constexpr std::size_t kHistoryJSONLimit = 48000;
// ---- end of message loop ----

// Messages of one conversation that one Codex run answers, in event order,
// with the events they came in.
struct CodexBatch {
  std::vector<CodexBridgeMessage> messages;
  std::vector<int64_t> eventIDs;
};

// How the message loop turns a batch into a reply: executeModeBatch, unless
// a test puts its own runner in place.
using BatchRunner = std::function<Result<std::string>(
    const std::shared_ptr<CancelToken>& ctx, const std::vector<CodexBridgeMessage>& messages, bool privateRun)>;

// Where the bridge's status lines go; a bridge without one discards them.
using StatusWriter = std::function<void(const std::string& line)>;

class CodexBridge {
 public:
  // Opens the ledger, then loads (migrating older forms) or creates the
  // primary conversation's state, refusing whatever it cannot trust.
  static Result<CodexBridge> open(Client client, std::string profileDir, StatusWriter writer,
                                  CodexBridgeOptions options);

  Status save() const;
  // One JSON status line on the bridge's writer.
  Status status(std::string_view text) const;

  std::string receiptPath(std::string_view messageID) const;
  Result<bool> wasHandled(std::string_view messageID) const;
  Status writeClaim(std::string_view key) const;
  Status claimExecution(const std::vector<CodexBridgeMessage>& messages) const;
  Status clearEmptyPreflightArchive(std::string_view messageID) const;

  // Whether this agent and scope allow the conversation (its pause aside).
  bool permits(const CodexBridgeConversation& c) const;
  // Rebuilds the conversation cache from the service.
  Status refreshConversations();
  // Whether the bridge looks at the conversation's messages at all; asks the
  // service only when the cache misses.
  Result<bool> considers(const std::string& conversationID);
  // May the bridge answer in the first conversation of ids (the primary one
  // when empty) now, and is automation paused there? A denial of the
  // service is "not authorized", no error.
  Result<ConversationAccess> authorized(const std::vector<std::string>& ids);
  // Dropped on conversation change events; refilled on the next miss.
  void dropConversations() { conversations_.reset(); }

  // One `codex exec` run for a batch (privateRun: the self-test challenge).
  // An empty reply is silence; failures before launch are preflight errors.
  Result<std::string> executeModeBatch(const std::shared_ptr<CancelToken>& ctx,
                                       const std::vector<CodexBridgeMessage>& messages, bool privateRun);
  // The -c value that defines the profile's MCP server for one run.
  Result<std::string> feedbackMCPOverride(bool privateRun) const;
  // The child's environment: ours without the client's own variables.
  std::vector<std::string> codexEnvironment() const;

  // Proves a model turn before serving and after a business time-out.
  Status probeReplyReadiness(const std::shared_ptr<CancelToken>& ctx);
  Status runStartupSelfTest(const std::shared_ptr<CancelToken>& ctx);
  Status recoverAfterBusinessTimeout(const std::shared_ptr<CancelToken>& ctx);

  // One pass of the message loop.
  Status poll(const std::shared_ptr<CancelToken>& ctx);
  Result<CodexBatch> collectBatch(const std::shared_ptr<CancelToken>& ctx, const Event& first,
                                  const CodexBridgeMessage& message);
  Status finishPending(const std::shared_ptr<CancelToken>& ctx, bool resume);
  // The bridge's one way to read events: the inbox the receiver fills when
  // supervised; otherwise receive, archive and acknowledge first.
  Result<BufferedEvents> fetchEvents(int64_t after, int limit);

  // "all" and "all_direct" as given; anything else is "explicit".
  std::string conversationScope() const;
  // The ConversationIDs option, or the primary conversation alone.
  std::vector<std::string> explicitList() const;
  std::string statePath() const;

  Client& client() { return client_; }
  const Client& client() const { return client_; }
  const std::string& profileDir() const { return profileDir_; }
  const std::string& stateDir() const { return stateDir_; }
  const std::string& ledgerDir() const { return ledgerDir_; }
  const CodexBridgeOptions& options() const { return options_; }
  CodexBridgeState& state() { return state_; }
  const CodexBridgeState& state() const { return state_; }
  const std::map<std::string, int64_t>& ledgerCursors() const { return ledgerCursors_; }
  int64_t ledgerDirectCursor() const { return ledgerDirectCursor_; }

  // The health reporter of a supervised bridge; null without a supervisor.
  BridgeHealth* health = nullptr;
  bool startupModelConfirmed = false;
  bool modelUnavailable = false;
  bool modelRecoveryRequired = false;
  // The claimed auto-reply lease; null until the runtime holds one.
  ReplySession* replyLease = nullptr;
  // Waits and times of the loop and its runs.
  Clock* clock = &systemClock();
  // Empty: executeModeBatch.
  BatchRunner runBatch;

 private:
  explicit CodexBridge(Client client) : client_(std::move(client)) {}
  Status openLedger();
  Status reconcileStateDir(const std::string& name);

  Client client_;
  std::string profileDir_;
  std::string stateDir_;
  std::string ledgerDir_;
  CodexBridgeOptions options_;
  CodexBridgeState state_;
  StatusWriter writer_;
  std::map<std::string, int64_t> ledgerCursors_;
  int64_t ledgerDirectCursor_ = 0;
  std::optional<std::map<std::string, CodexBridgeConversation>> conversations_;
  // ---- message loop (message_loop.cpp) ----
  // The sender of the last batch's final activity phase: it runs on its own
  // while the loop goes on, and is joined when the next one starts or the
  // bridge goes.
  std::shared_ptr<void> activityFinish_;
  // ---- end of message loop ----
};

}  // namespace aq::bridges
