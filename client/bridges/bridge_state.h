// What the Codex bridge keeps on disk: one state directory per primary
// conversation ("state.json" and the reply archives of runs) and one
// execution ledger per profile (its identity, receipts and claims). Together
// they make each incoming message run Codex at most once and be answered at
// most once, across restarts, crashes and changes of scope.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/bridge_options.h"
#include "client/core/api_client.h"

namespace aq::bridges {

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
// "state.json" holds a bounded history per conversation but one history for
// every conversation the bridge has answered, so its cap leaves room for
// about a thousand full histories.
inline constexpr std::uint64_t kBridgeStateFileLimit = 64u * 1024 * 1024;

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
  // The `codex exec` of the batch, recorded before it may run: the process
  // group it leads and its leader's start time (platform::processStartTime),
  // so that a later start can end what a killed bridge left running without
  // ever hitting a process that merely got the same identifier. 0: none.
  int64_t codex_process_group = 0;
  int64_t codex_start_time = 0;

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

// Where the bridge's status lines go; a bridge without one discards them.
using StatusWriter = std::function<void(const std::string& line)>;

// The bridge's files: its primary conversation's state and the profile's
// execution ledger, opened together because the ledger is reconciled with
// every state directory before the bridge trusts its own. The Codex runs and
// the message loop record their progress here; CodexBridge (codex_bridge.h)
// opens it first and hands it to them.
class CodexLedger {
 public:
  // Opens the ledger, then loads (migrating older forms) or creates the
  // primary conversation's state, refusing whatever it cannot trust.
  static Result<CodexLedger> open(const Client& client, std::string profileDir, StatusWriter writer,
                                  CodexBridgeOptions options);

  Status save() const;
  // One JSON status line on the bridge's writer.
  Status status(std::string_view text) const;

  std::string receiptPath(std::string_view messageID) const;
  // The reply archive of a batch, named by its first message.
  std::string replyArchivePath(std::string_view messageID) const;
  Result<bool> wasHandled(std::string_view messageID) const;
  Status writeClaim(std::string_view key) const;
  Status claimExecution(const std::vector<CodexBridgeMessage>& messages) const;
  Status clearEmptyPreflightArchive(std::string_view messageID) const;

  // "all" and "all_direct" as given; anything else is "explicit".
  std::string conversationScope() const;
  // The ConversationIDs option, or the primary conversation alone.
  std::vector<std::string> explicitList() const;
  std::string statePath() const;

  const std::string& profileDir() const { return profileDir_; }
  const std::string& stateDir() const { return stateDir_; }
  const std::string& ledgerDir() const { return ledgerDir_; }
  const CodexBridgeOptions& options() const { return options_; }
  CodexBridgeState& state() { return state_; }
  const CodexBridgeState& state() const { return state_; }
  const std::map<std::string, int64_t>& ledgerCursors() const { return ledgerCursors_; }
  int64_t ledgerDirectCursor() const { return ledgerDirectCursor_; }

 private:
  CodexLedger() = default;
  Status openLedger();
  Status reconcileStateDir(const std::string& name);

  std::string profileDir_;
  std::string stateDir_;
  std::string ledgerDir_;
  CodexBridgeOptions options_;
  CodexBridgeState state_;
  StatusWriter writer_;
  std::map<std::string, int64_t> ledgerCursors_;
  int64_t ledgerDirectCursor_ = 0;
};

}  // namespace aq::bridges
