/*
 * Keeps the bridge's durable record of which messages were taken up and how they ended, so that a
 * restart does not run Codex twice for one message. Each configured conversation has its own state
 * directory under codex-bridge, while receipts and claims go to one codex-ledger directory shared
 * by the whole profile. Opening checks the stored identity, merges every state directory into the
 * ledger and only then loads or creates the bridge's own state. Evidence that is damaged or
 * contradictory stops the opening with an error and is left in place.
 */
#include "client/bridges/bridge_state.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include "client/base/crypto.h"
#include "client/base/failure_codes.h"
#include "client/core/output.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::bridges {

const ErrorIdentity kErrNoAgentIdentity{"profile has no Agent identity"};
const ErrorIdentity kErrInvalidBridgeState{
    "invalid Codex bridge state; do not delete it before reviewing pending work"};
const ErrorIdentity kErrStateOfAnotherIdentity{
    "Codex bridge state belongs to another identity or workspace; use a separate profile"};
const ErrorIdentity kErrInvalidPendingWork{"invalid pending Codex work; state retained"};
const ErrorIdentity kErrInvalidSavedScope{"invalid saved Codex conversation scope; state retained"};
const ErrorIdentity kErrPendingScopeChange{
    "finish pending Codex work using the previous conversation scope before changing it"};
const ErrorIdentity kErrInvalidPendingConversation{"invalid pending Codex conversation; state retained"};
const ErrorIdentity kErrPendingSandboxChange{
    "finish pending Codex work using the previous sandbox before changing --sandbox"};
const ErrorIdentity kErrInvalidReceipt{"invalid Codex message receipt"};
const ErrorIdentity kErrReconciliation{"Codex execution evidence requires reconciliation; state retained"};
const ErrorIdentity kErrInspectPreflightArchive{"cannot inspect preflight reply archive; state retained"};
const ErrorIdentity kErrPreflightArchiveNotEmpty{
    "preflight reply archive is not an empty regular file; state retained for inspection"};
const ErrorIdentity kErrRemovePreflightArchive{"cannot remove empty preflight reply archive; state retained"};

const json::FieldTable<CodexBridgeTurn>& CodexBridgeTurn::jsonFields() {
  using T = CodexBridgeTurn;
  // The names in these tables are the file format: changing one makes values already saved under
  // the old name unreadable. Each table is built once, on first use.
  static const json::FieldTable<T> t{
      json::field("message_id", &T::message_id),
      json::field("input", &T::input),
      json::field("reply", &T::reply),
      json::field("skipped", &T::skipped, json::Omit::Empty),
      json::field("sender_id", &T::sender_id, json::Omit::Empty),
      json::field("sender_name", &T::sender_name, json::Omit::Empty),
      json::field("reply_to", &T::reply_to, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<CodexBridgePending>& CodexBridgePending::jsonFields() {
  using T = CodexBridgePending;
  static const json::FieldTable<T> t{
      json::field("event_id", &T::event_id),
      json::field("message", &T::message),
      json::field("messages", &T::messages, json::Omit::Empty),
      json::field("event_ids", &T::event_ids, json::Omit::Empty),
      json::field("phase", &T::phase),
      json::field("reply", &T::reply, json::Omit::Empty),
      json::field("activity_failed", &T::activity_failed, json::Omit::Empty),
      json::field("codex_process_group", &T::codex_process_group, json::Omit::Empty),
      json::field("codex_start_time", &T::codex_start_time, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<CodexBridgeState>& CodexBridgeState::jsonFields() {
  using T = CodexBridgeState;
  // An empty histories map is left out of the file, so it comes back as absent and
  // CodexLedger::open fills it again from history.
  static const json::FieldTable<T> t{
      json::field("version", &T::version),
      json::field("Server", &T::Server),
      json::field("User", &T::User),
      json::field("Workspace", &T::Workspace),
      json::field("Conversation", &T::Conversation),
      json::field("Sandbox", &T::Sandbox),
      json::field("cursor", &T::cursor),
      json::field("pending", &T::pending, json::Omit::Empty),
      json::field("history", &T::history),
      json::field("histories", &T::histories, [](const T& s) { return !s.histories || s.histories->empty(); }),
      json::field("conversation_scope", &T::conversation_scope, json::Omit::Empty),
      json::field("conversation_ids", &T::conversation_ids, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<CodexLedgerIdentity>& CodexLedgerIdentity::jsonFields() {
  using T = CodexLedgerIdentity;
  static const json::FieldTable<T> t{
      json::field("Server", &T::Server),
      json::field("User", &T::User),
      json::field("Workspace", &T::Workspace),
  };
  return t;
}

const json::FieldTable<CodexReceipt>& CodexReceipt::jsonFields() {
  using T = CodexReceipt;
  static const json::FieldTable<T> t{
      json::field("message_id", &T::message_id),
      json::field("event_id", &T::event_id),
      json::field("sent", &T::sent),
      json::field("outcome", &T::outcome),
  };
  return t;
}

// Gives 64 hexadecimal characters for a text of any length or content, so ids from the service can
// serve as file names. State directories, receipts, claims and reply archives are all named this
// way.
std::string codexMessageKey(std::string_view text) { return sha256Hex(text); }

Error reconciliationError() {
  return Error::coded(kCodeDeliveryReconciliationRequired, Error::fixed(kErrReconciliation));
}

// Refused or malformed files become the reconciliation error. A missing file keeps its own error,
// which callers test to tell "nothing recorded yet" from damage.
Status readLedgerFileValue(const std::string& path, json::Value& out) {
  Status loaded =
      loadJSON(path, kLedgerFileLimit, out, {.refused = &kErrReconciliation, .invalid = &kErrReconciliation});
  // The fixed error alone would lose the health code the supervisor reads.
  if (!loaded.ok() && loaded.error().is(kErrReconciliation)) return reconciliationError();
  return loaded;
}

namespace {

bool validScope(std::string_view scope) {
  return scope == "all" || scope == "explicit" || scope == "all_direct";
}

// A state without a saved scope counts as "explicit".
std::string savedScope(const CodexBridgeState& s) {
  return s.conversation_scope.empty() ? "explicit" : s.conversation_scope;
}

// Falls back to the single conversation when no list was saved, matching what explicitList does
// for the options, so the two can be compared.
std::vector<std::string> savedList(const CodexBridgeState& s) {
  if (s.conversation_ids.empty()) return {s.Conversation};
  return s.conversation_ids;
}

// The separator keeps different lists apart: "ab","c" and "a","bc" would both read "abc" without
// it. Order counts too, so the same ids rearranged compare as a change.
std::string joinNul(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += ids[i];
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  // The length is tested first because the subtraction would wrap around for a string shorter than
  // the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Requires s.pending to be set. The pending event must lie beyond the cursor: with the cursor at
// 41, event 42 is valid, while 41 has already been passed.
bool pendingWellFormed(const CodexBridgeState& s) {
  const CodexBridgePending& p = *s.pending;
  return s.cursor < p.event_id && !p.message.id.empty() && !p.message.conversation_id.empty();
}

bool knownPhase(std::string_view phase) {
  return phase == kPhasePreflight || phase == kPhaseRunning || phase == kPhaseReply ||
         phase == kPhaseSkipped;
}

bool knownOutcome(std::string_view outcome) {
  return outcome == kOutcomeReplied || outcome == kOutcomeSkipped || outcome == kOutcomeNotSent;
}

}  // namespace

// An option other than the two wide scopes, an empty one included, falls back to "explicit", the
// narrowest.
std::string CodexLedger::conversationScope() const {
  const std::string& s = options_.ConversationScope;
  return s == "all" || s == "all_direct" ? s : "explicit";
}

std::vector<std::string> CodexLedger::explicitList() const {
  if (options_.ConversationIDs.empty()) return {options_.Conversation};
  return options_.ConversationIDs;
}

std::string CodexLedger::statePath() const { return platform::joinPath(stateDir_, "state.json"); }

// Receipts lie in the shared ledger directory rather than in stateDir_, so a message handled under
// one conversation setup is known to the others of the profile.
std::string CodexLedger::receiptPath(std::string_view messageID) const {
  return platform::joinPath(ledgerDir_, codexMessageKey(messageID) + ".done.json");
}

// Builds the default state from the client and options, reconciles the ledger, then checks the
// saved state against those defaults before adopting it. Every refusal returns before save, so the
// saved state file stays as it was found.
Result<CodexLedger> CodexLedger::open(const Client& client, std::string profileDir, StatusWriter writer,
                                      CodexBridgeOptions options) {
  CodexLedger b;
  const std::string bridgeRoot = platform::joinPath(profileDir, "codex-bridge");
  AQ_TRY(ensurePrivateDir(bridgeRoot));
  b.stateDir_ = platform::joinPath(bridgeRoot, codexMessageKey(options.Conversation));
  AQ_TRY(ensurePrivateDir(b.stateDir_));
  b.profileDir_ = std::move(profileDir);
  b.options_ = std::move(options);
  b.writer_ = std::move(writer);

  CodexBridgeState def;
  def.Server = client.serverURL();
  if (const json::Value* id = client.profile().User.isObject() ? client.profile().User.find("id") : nullptr;
      id != nullptr && id->isString()) {
    def.User = id->asString();
  }
  def.Workspace = b.options_.Workspace;
  def.Conversation = b.options_.Conversation;
  def.Sandbox = b.options_.Sandbox;
  def.histories.emplace();
  def.conversation_scope = b.conversationScope();
  def.conversation_ids = b.explicitList();
  if (def.User.empty()) return Error::fixed(kErrNoAgentIdentity);
  // Set before openLedger, which compares the stored identity and every state directory with the
  // server, user and workspace held here.
  b.state_ = def;

  AQ_TRY(b.openLedger());

  CodexBridgeState loaded;
  // Preset to 0 so that a file lacking the version is refused below instead of passing with a
  // default.
  loaded.version = 0;
  Status read = loadJSON(b.statePath(), kBridgeStateFileLimit, loaded,
                         {.refused = &kErrInvalidBridgeState, .invalid = &kErrInvalidBridgeState});
  if (!read.ok()) {
    // No state file means a first start, and the defaults are saved at once; any other read error
    // ends the opening.
    if (!platform::isNotFound(read.error())) return read.error();
    AQ_TRY(b.save());
    return b;
  }
  if (loaded.version != 1 || loaded.cursor < 0) return Error::fixed(kErrInvalidBridgeState);
  if (loaded.Server != def.Server || loaded.User != def.User || loaded.Workspace != b.options_.Workspace ||
      loaded.Conversation != b.options_.Conversation) {
    return Error::fixed(kErrStateOfAnotherIdentity);
  }
  if (loaded.pending && (!pendingWellFormed(loaded) || !knownPhase(loaded.pending->phase))) {
    return Error::fixed(kErrInvalidPendingWork);
  }
  const std::string scope = savedScope(loaded);
  if (!validScope(scope)) return Error::fixed(kErrInvalidSavedScope);
  const std::vector<std::string> list = savedList(loaded);
  if (loaded.pending) {
    // Pending work has to finish under the scope it was accepted in. Without pending work, a new
    // scope or list simply replaces the saved one below.
    if (scope != b.conversationScope() || joinNul(list) != joinNul(b.explicitList())) {
      return Error::fixed(kErrPendingScopeChange);
    }
    if (scope == "explicit") {
      // An explicit scope names its conversations, so a pending message from outside the list
      // means the state is inconsistent. The wide scopes are not limited to the list and skip this
      // test.
      bool inList = false;
      for (const std::string& id : list) inList = inList || id == loaded.pending->message.conversation_id;
      if (!inList) return Error::fixed(kErrInvalidPendingConversation);
    }
  }
  b.state_ = std::move(loaded);
  // A state with only the single history gets a map holding that history under its own
  // conversation.
  if (!b.state_.histories) {
    b.state_.histories.emplace();
    (*b.state_.histories)[b.state_.Conversation] = b.state_.history;
  }
  b.state_.conversation_scope = b.conversationScope();
  b.state_.conversation_ids = b.explicitList();
  // The sandbox may change only between pieces of work, so a pending message is never resumed
  // under other permissions than it started with.
  if (b.state_.Sandbox != b.options_.Sandbox) {
    if (b.state_.pending) return Error::fixed(kErrPendingSandboxChange);
    b.state_.Sandbox = b.options_.Sandbox;
  }
  AQ_TRY(b.save());
  return b;
}

Status CodexLedger::save() const { return saveJSON(statePath(), json::toJSON(state_)); }

Status CodexLedger::status(std::string_view text) const {
  // Without a writer, status lines are dropped and the call still succeeds.
  if (!writer_) return Status::success();
  json::Value ids = json::Value::array();
  for (const std::string& id : explicitList()) ids.push(json::Value(id));
  json::Value line = json::Value::object();
  line.set("context_mode", json::Value("bounded-history-per-conversation"));
  line.set("conversation_id", json::Value(options_.Conversation));
  line.set("conversation_ids", std::move(ids));
  line.set("conversation_scope", json::Value(conversationScope()));
  line.set("cursor", json::Value(state_.cursor));
  line.set("mode", json::Value("codex-bridge"));
  line.set("sandbox", json::Value(options_.Sandbox));
  line.set("status", json::Value(std::string(text)));
  std::ostringstream out;
  AQ_TRY(printJSON(out, line));
  writer_(out.str());
  return Status::success();
}

std::string CodexLedger::replyArchivePath(std::string_view messageID) const {
  return platform::joinPath(stateDir_, codexMessageKey(messageID) + ".reply.txt");
}

// Only a missing receipt means "not handled". An unreadable one is an error, because taking it for
// unhandled could run the message again.
Result<bool> CodexLedger::wasHandled(std::string_view messageID) const {
  CodexReceipt r;
  Status s = readLedgerFile(receiptPath(messageID), r);
  if (!s.ok()) {
    if (platform::isNotFound(s.error())) return false;
    return s.error();
  }
  // The id inside must match as well as the file name, which catches a receipt stored under the
  // wrong name.
  if (r.message_id == messageID) return true;
  return Error::fixed(kErrInvalidReceipt);
}

// The file stays empty: its existence is the claim. Creation fails if the file is already there,
// so only one caller can win a key.
Status CodexLedger::writeClaim(std::string_view key) const {
  AQ_ASSIGN(platform::File f, platform::createNewFile(platform::joinPath(ledgerDir_, std::string(key) + ".claim"), 0600));
  // Flushed to disk before success is reported, so the claim outlasts a crash during the execution
  // it announces. The file is closed even when the sync fails, and the sync error takes
  // precedence.
  Status synced = f.sync();
  Status closed = f.close();
  if (!synced.ok()) return synced;
  return closed;
}

// Claims the messages one after another and stops at the first already handled or claimed. Claims
// made earlier in the same call are not withdrawn: if A succeeds and B is refused, A stays claimed
// and a repeat of the batch stops at A. An id listed twice is refused at its second place.
Status CodexLedger::claimExecution(const std::vector<CodexBridgeMessage>& messages) const {
  for (const CodexBridgeMessage& m : messages) {
    AQ_ASSIGN(bool handled, wasHandled(m.id));
    if (handled) return reconciliationError();
    Status s = writeClaim(codexMessageKey(m.id));
    if (!s.ok()) {
      if (platform::isAlreadyExists(s.error())) return reconciliationError();
      return s;
    }
  }
  return Status::success();
}

Status CodexLedger::clearEmptyPreflightArchive(std::string_view messageID) const {
  const std::string path = replyArchivePath(messageID);
  Result<platform::FileStatus> st = platform::linkStatus(path);
  if (!st.ok()) {
    if (platform::isNotFound(st.error())) return Status::success();
    return Error::fixed(kErrInspectPreflightArchive, st.error());
  }
  // Even one byte may be part of a reply, so only an empty regular file is removed. A missing
  // archive counts as already cleared.
  if (st.value().type != platform::FileType::Regular || st.value().size != 0) {
    return Error::fixed(kErrPreflightArchiveNotEmpty);
  }
  Status removed = platform::removeFile(path);
  if (!removed.ok()) return Error::fixed(kErrRemovePreflightArchive, removed.error());
  return Status::success();
}

// Rebuilds the cursors from the state directories, which is why they are cleared first:
// reconcileStateDir only raises them. The identity is settled before any directory is merged, so
// records of another account cannot enter this ledger.
Status CodexLedger::openLedger() {
  ledgerCursors_.clear();
  ledgerDirectCursor_ = 0;
  ledgerDir_ = platform::joinPath(profileDir_, "codex-ledger");
  AQ_TRY(ensurePrivateDir(ledgerDir_));

  const CodexLedgerIdentity identity{state_.Server, state_.User, state_.Workspace};
  const std::string identityPath = platform::joinPath(ledgerDir_, "identity.json");
  CodexLedgerIdentity stored;
  Status read = readLedgerFile(identityPath, stored);
  if (!read.ok()) {
    if (!platform::isNotFound(read.error())) return read;
    AQ_TRY(saveJSON(identityPath, json::toJSON(identity)));
  } else if (!(stored == identity)) {
    return reconciliationError();
  }

  AQ_ASSIGN(std::vector<std::string> names, platform::listDirectory(platform::joinPath(profileDir_, "codex-bridge")));
  // Sorting makes the order of the merge, and so which problem is reported first, the same on each
  // start.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // State directories are named by a 64-character key, so names of another length are passed
    // over.
    if (name.size() != 64) continue;
    AQ_TRY(reconcileStateDir(name));
  }
  return Status::success();
}

// Merges one state directory into the shared ledger: its cursor, its receipts and a claim for each
// reply archive. It can be repeated on every start, since records already in the ledger are
// compared or accepted, not written again.
Status CodexLedger::reconcileStateDir(const std::string& name) {
  const std::string dir = platform::joinPath(platform::joinPath(profileDir_, "codex-bridge"), name);
  Result<platform::FileType> type = platform::linkType(dir);
  if (!type.ok() || type.value() != platform::FileType::Directory) return reconciliationError();

  CodexBridgeState s;
  s.version = 0;
  Status read = readLedgerFile(platform::joinPath(dir, "state.json"), s);
  if (!read.ok()) {
    if (!platform::isNotFound(read.error())) return read;
    // This bridge's own directory was created moments ago by open and gets its state file after
    // the ledger is ready.
    if (dir == stateDir_) return Status::success();
    // A first start makes its directory before its state; one that died in
    // between leaves it empty, and an empty directory is a start that never
    // happened. Anything beside the missing state is evidence.
    AQ_ASSIGN(std::vector<std::string> inside, platform::listDirectory(dir));
    if (inside.empty()) return Status::success();
    return read;
  }
  // The directory name must be the key of the conversation recorded inside, so a directory that
  // was renamed or copied is refused.
  if (s.version != 1 || s.cursor < 0 || codexMessageKey(s.Conversation) != name) return reconciliationError();
  if (s.Server != state_.Server || s.User != state_.User || s.Workspace != state_.Workspace) {
    return reconciliationError();
  }
  if (!validScope(savedScope(s))) return reconciliationError();
  if (s.pending && !pendingWellFormed(s)) return reconciliationError();
  for (const std::string& id : savedList(s)) {
    // A new id starts at 0, and the highest cursor wins: directories at 10 and 25 that share a
    // conversation give 25.
    int64_t& c = ledgerCursors_[id];
    c = std::max(c, s.cursor);
  }
  if (s.conversation_scope == "all_direct") ledgerDirectCursor_ = std::max(ledgerDirectCursor_, s.cursor);

  AQ_ASSIGN(std::vector<std::string> files, platform::listDirectory(dir));
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (!endsWith(file, ".done.json")) continue;
    CodexReceipt r;
    // Preset to -1 so that a receipt without an event id is refused, while an id of 0 is accepted.
    r.event_id = -1;
    AQ_TRY(readLedgerFile(platform::joinPath(dir, file), r));
    // The file name must match the message, and sent must agree with the outcome: true for a
    // reply, false for a skipped or unsent message.
    if (r.message_id.empty() || file != codexMessageKey(r.message_id) + ".done.json" || r.event_id < 0 ||
        !knownOutcome(r.outcome) || r.sent != (r.outcome == kOutcomeReplied)) {
      return reconciliationError();
    }
    CodexReceipt mine;
    // A receipt the ledger lacks is copied in. One it already has must agree on message, sent flag
    // and outcome; a differing event id is not compared.
    Status have = readLedgerFile(receiptPath(r.message_id), mine);
    if (!have.ok()) {
      if (!platform::isNotFound(have.error())) return have;
      AQ_TRY(saveJSON(receiptPath(r.message_id), json::toJSON(r)));
    } else if (mine.message_id != r.message_id || mine.sent != r.sent || mine.outcome != r.outcome) {
      return reconciliationError();
    }
  }
  for (const std::string& file : files) {
    if (!endsWith(file, ".reply.txt")) continue;
    Result<platform::FileStatus> st = platform::linkStatus(platform::joinPath(dir, file));
    // Removing the 10 characters of the suffix leaves the key, so a valid name is 74 characters
    // long. The key is the hash of the message id, the same one claimExecution uses for its claim.
    const std::string key = file.substr(0, file.size() - std::string_view(".reply.txt").size());
    if (!st.ok() || st.value().type != platform::FileType::Regular || key.size() != 64) {
      return reconciliationError();
    }
    // An empty archive for the message still in preflight shows no reply yet. Claiming it here
    // would make claimExecution refuse that message later, so it is left out; other archives count
    // as evidence of an execution.
    const bool emptyPreflight = s.pending && s.pending->phase == kPhasePreflight &&
                                key == codexMessageKey(s.pending->message.id) && st.value().size == 0;
    if (emptyPreflight) continue;
    Status claimed = writeClaim(key);
    if (!claimed.ok()) {
      // An existing claim is the normal case from the second start on; only other failures stop
      // the merge.
      if (!platform::isAlreadyExists(claimed.error())) return claimed;
    }
  }
  return Status::success();
}

}  // namespace aq::bridges
