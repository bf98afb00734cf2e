// The steps of the message loop (message_loop.h), in their order, which is
// the whole point. Every durable effect (the batch recorded, claims, the
// reply saved, the post, receipts, the cursor) happens in an order that lets
// the next start tell from the files alone what a crash interrupted, so that
// no message runs Codex twice or gets two answers.
#include "client/bridges/message_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/cancel.h"
#include "client/bridges/activity_reporter.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/service_errors.h"
#include "client/bridges/token_usage.h"
#include "client/core/fixed_errors.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/process.h"

namespace aq::bridges {

const ErrorIdentity kErrUnfinishedWork{"cannot send unfinished Codex work"};
const ErrorIdentity kErrEarlierRunAlive{"Codex run of an earlier start is still alive; state retained"};

namespace {

// The merge window looks at the event source no more often than this.
constexpr std::chrono::milliseconds kMergePollStep{200};

Error contextEnded() { return Error::fixed(kErrCancelled); }

bool conversationChange(const Event& e) {
  return e.Type == "conversation.updated" || e.Type == "conversation.deleted";
}

// The message of a "message.created" event whose data decodes with an id and
// a sender and that belongs to the event's own conversation; anything else is
// no message the bridge could answer or merge.
std::optional<CodexBridgeMessage> messageOf(const Event& e) {
  if (e.Type != "message.created") return std::nullopt;
  CodexBridgeMessage m;
  if (!json::fromJSON(e.Data, m, json::kLenient).ok()) return std::nullopt;
  if (m.id.empty() || m.sender_id.empty() || m.conversation_id != e.ConversationID) return std::nullopt;
  return m;
}

// The batch's messages; older records hold the first one alone.
std::vector<CodexBridgeMessage> batchMessages(const CodexBridgePending& p) {
  if (!p.messages.empty()) return p.messages;
  return {p.message};
}

bool isQuotaNoticeText(std::string_view reply) {
  return reply == kQuotaTokenNotice || reply == kQuotaCostNotice || reply == kQuotaUnpricedNotice;
}

std::size_t encodedHistorySize(const std::vector<CodexBridgeTurn>& turns) {
  return json::write(json::toJSON(turns), {true, 0}).size();
}

// The turn of a delivered or skipped batch, appended to its conversation's
// bounded history: the oldest turns go first, until at most six remain and
// their JSON fits the prompt's budget.
void addHistoryTurn(CodexBridgeState& s, const CodexBridgePending& p) {
  const std::vector<CodexBridgeMessage> messages = batchMessages(p);
  std::string input;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) input += "\n";
    input += "[" + std::to_string(i + 1) + "] " + cutText(messages[i].body.text, kHistoryTextLimit);
  }
  CodexBridgeTurn turn;
  turn.message_id = p.message.id;
  turn.input = cutText(input, kHistoryTextLimit);
  turn.reply = cutText(p.reply, kHistoryTextLimit);
  turn.skipped = p.phase == kPhaseSkipped;
  turn.sender_id = p.message.sender_id;
  turn.sender_name = p.message.sender_name;
  turn.reply_to = p.message.reply_to;

  const std::string& conversation = p.message.conversation_id;
  const bool primary = conversation == s.Conversation;
  std::vector<CodexBridgeTurn> list;
  if (s.histories) {
    if (auto it = s.histories->find(conversation); it != s.histories->end()) list = it->second;
  } else if (primary) {
    list = s.history;
  }
  list.push_back(std::move(turn));
  while (!list.empty() && (list.size() > kHistoryTurnLimit || encodedHistorySize(list) > kHistoryJSONLimit)) {
    list.erase(list.begin());
  }
  if (!s.histories) s.histories.emplace();
  (*s.histories)[conversation] = list;
  if (primary) s.history = std::move(list);
}

// What a receipt left by an interrupted delivery says was done.
struct EarlierDelivery {
  bool sent = false;
  bool skipped = false;
};

Result<EarlierDelivery> readEarlierReceipt(const std::string& path) {
  json::Value v;
  AQ_TRY(loadJSON(path, kLedgerFileLimit, v, {.invalid = &kErrInvalidReceipt}));
  if (!v.isObject()) return Error::fixed(kErrInvalidReceipt);
  const json::Value* sent = v.find("sent");
  const json::Value* outcome = v.find("outcome");
  if (sent == nullptr || !sent->isBool() || outcome == nullptr || !outcome->isString()) {
    return Error::fixed(kErrInvalidReceipt);
  }
  return EarlierDelivery{sent->asBool(), outcome->asString() == kOutcomeSkipped};
}

Status saveReceipt(const std::string& path, const std::string& messageID, int64_t eventID, bool sent,
                   std::string_view outcome) {
  CodexReceipt r;
  r.message_id = messageID;
  r.event_id = eventID;
  r.sent = sent;
  r.outcome = std::string(outcome);
  return saveJSON(path, r);
}

}  // namespace

Status MessageLoop::poll(const std::shared_ptr<CancelToken>& ctx) {
  Status result = pass(ctx);
  if (runtime_.health != nullptr) runtime_.health->businessResult(result);
  return result;
}

Status MessageLoop::pass(const std::shared_ptr<CancelToken>& ctx) {
  if (ctx->cancelled()) return contextEnded();
  AQ_TRY(settleBeforeReading(ctx));
  CodexBridgeState& state = ledger_.state();
  Result<BufferedEvents> page = fetchEvents(state.cursor, kEventPageLimit);
  if (!page.ok()) return codexServiceError(page.error());

  for (const Event& e : page.value().events) {
    if (ctx->cancelled()) return contextEnded();
    if (e.ID <= state.cursor) continue;
    if (conversationChange(e)) conversations_.dropConversations();
    std::optional<CodexBridgeMessage> m = messageOf(e);
    AQ_ASSIGN(bool answering, shouldAnswer(e, m));
    if (!answering) {
      AQ_TRY(passOver(e.ID));
      continue;
    }
    AQ_TRY(answer(ctx, e, *m));
  }

  if (page.value().nextCursor > state.cursor) {
    state.cursor = page.value().nextCursor;
    return ledger_.save();
  }
  return Status::success();
}

// What stands before new events are read: the batch left in flight, the
// model's recovery (nothing unless a business run timed out) and, under a
// supervisor, its consent to take in work.
Status MessageLoop::settleBeforeReading(const std::shared_ptr<CancelToken>& ctx) {
  if (ledger_.state().pending) AQ_TRY(finishPending(ctx, true));
  if (readiness_.modelRecoveryRequired) AQ_TRY(readiness_.recoverAfterBusinessTimeout(ctx));
  if (runtime_.health != nullptr) AQ_TRY(runtime_.health->intakeReady());
  return Status::success();
}

// Cursor moves one save per event, so that a crash never reads it again.
Status MessageLoop::passOver(int64_t eventID) {
  ledger_.state().cursor = eventID;
  return ledger_.save();
}

// Whether the event's message is the bridge's to answer now. One settled by
// another state of this identity gets its receipt here.
Result<bool> MessageLoop::shouldAnswer(const Event& e, const std::optional<CodexBridgeMessage>& m) {
  bool candidate = m && m->sender_id != ledger_.state().User && !isQuotaNotice(*m);
  if (candidate) {
    AQ_ASSIGN(candidate, conversations_.considers(m->conversation_id));
  }
  if (!candidate) return false;
  AQ_ASSIGN(bool handled, ledger_.wasHandled(m->id));
  if (handled) return false;
  AQ_ASSIGN(bool earlier, settledEarlier(e, *m));
  if (earlier) {
    AQ_TRY(saveReceipt(ledger_.receiptPath(m->id), m->id, e.ID, false, kOutcomeCursorProcessed));
    return false;
  }
  AQ_ASSIGN(ConversationAccess access, conversations_.authorized({m->conversation_id}));
  return access.authorized && !access.paused;
}

// A message at or below the cursor of another state of this identity was
// that state's to answer; it is settled without a run.
Result<bool> MessageLoop::settledEarlier(const Event& e, const CodexBridgeMessage& m) {
  const std::string& conversation = m.conversation_id;
  auto cachedKind = [this, &conversation]() -> std::optional<std::string> {
    const CodexBridgeConversation* c = conversations_.cached(conversation);
    if (c == nullptr) return std::nullopt;
    return c->kind;
  };
  const int64_t directCursor = ledger_.ledgerDirectCursor();
  if (directCursor >= e.ID && !cachedKind()) AQ_TRY(conversations_.refreshConversations());
  auto listed = ledger_.ledgerCursors().find(conversation);
  if (listed != ledger_.ledgerCursors().end() && listed->second >= e.ID) return true;
  return directCursor >= e.ID && cachedKind() == "direct";
}

// The batch that begins with the message: recorded, run, its reply recorded
// and delivered.
Status MessageLoop::answer(const std::shared_ptr<CancelToken>& ctx, const Event& e, const CodexBridgeMessage& m) {
  AQ_ASSIGN(CodexBatch batch, collectBatch(ctx, e, m));
  CodexBridgePending p;
  p.event_id = batch.eventIDs.back();
  p.message = m;
  p.messages = batch.messages;
  p.event_ids = batch.eventIDs;
  p.phase = std::string(kPhasePreflight);
  ledger_.state().pending = std::move(p);
  AQ_TRY(ledger_.save());

  Result<std::string> run =
      runBatch ? runBatch(ctx, batch.messages, false) : codex_.executeModeBatch(ctx, batch.messages, false);
  // Interrupted: the batch stays as last saved, and a batch that reached
  // "running" is answered with the interruption notice on the next start.
  if (ctx->cancelled()) return contextEnded();
  if (!ledger_.state().pending) return Error::fixed(kErrInvalidPendingWork);
  AQ_TRY(recordRun(std::move(run), m));
  AQ_TRY(finishPending(ctx, false));

  if (readiness_.modelUnavailable) return Error::fixed(kErrCodexModelNotReady);
  if (readiness_.modelRecoveryRequired) AQ_TRY(readiness_.recoverAfterBusinessTimeout(ctx));
  return Status::success();
}

// The run's reply, or the notice that stands for it, saved as the batch's
// next phase; a run that never started forgets the batch.
Status MessageLoop::recordRun(Result<std::string> run, const CodexBridgeMessage& m) {
  CodexBridgeState& state = ledger_.state();
  std::string reply;
  if (run.ok()) {
    reply = std::move(run).value();
  } else if (isCodexPreflightError(run.error())) {
    // Codex never started: forget the batch and read it again later.
    AQ_TRY(ledger_.clearEmptyPreflightArchive(m.id));
    state.pending.reset();
    AQ_TRY(ledger_.save());
    return codexServiceError(codexPreflightCause(run.error()));
  } else {
    const bool timedOut = run.error().is(kErrCodexDeadline);
    reply = std::string(timedOut ? kTimeoutNotice : kFailedNotice);
    state.pending->activity_failed = true;
    readiness_.businessRunFailed(timedOut);
  }
  state.pending->phase = std::string(reply.empty() ? kPhaseSkipped : kPhaseReply);
  state.pending->reply = std::move(reply);
  return ledger_.save();
}

Result<CodexBatch> MessageLoop::collectBatch(const std::shared_ptr<CancelToken>& ctx, const Event& first,
                                             const CodexBridgeMessage& message) {
  CodexBatch batch{{message}, {first.ID}};
  if (ledger_.options().MergeWindow <= std::chrono::milliseconds(0)) return batch;

  const TimePoint deadline = runtime_.clock.now() + ledger_.options().MergeWindow;
  int64_t highest = first.ID;
  for (;;) {
    // The cursor stays where it is while collecting: these events are not
    // processed until the batch is delivered.
    Result<BufferedEvents> page = fetchEvents(ledger_.state().cursor, kEventPageLimit);
    if (!page.ok()) return codexServiceError(page.error());
    bool closed = false;
    for (const Event& e : page.value().events) {
      if (e.ID <= highest) continue;
      highest = e.ID;
      if (conversationChange(e)) {
        conversations_.dropConversations();
        continue;
      }
      if (e.Type != "message.created") continue;
      std::optional<CodexBridgeMessage> m = messageOf(e);
      if (!m) continue;
      if (m->conversation_id != message.conversation_id || m->sender_id == ledger_.state().User || isQuotaNotice(*m)) {
        closed = true;
        break;
      }
      AQ_ASSIGN(bool considered, conversations_.considers(m->conversation_id));
      if (!considered) {
        closed = true;
        break;
      }
      AQ_ASSIGN(bool handled, ledger_.wasHandled(m->id));
      if (handled) continue;
      AQ_ASSIGN(ConversationAccess access, conversations_.authorized({m->conversation_id}));
      if (!access.authorized || access.paused) {
        closed = true;
        break;
      }
      batch.messages.push_back(std::move(*m));
      batch.eventIDs.push_back(e.ID);
    }
    if (closed) return batch;
    const TimePoint now = runtime_.clock.now();
    if (now >= deadline) return batch;
    const std::chrono::nanoseconds wait =
        std::min<std::chrono::nanoseconds>(deadline - now, kMergePollStep);
    if (runtime_.clock.sleepFor(wait, ctx.get())) return contextEnded();
  }
}

Status MessageLoop::finishPending(const std::shared_ptr<CancelToken>& ctx, bool resume) {
  CodexBridgeState& state = ledger_.state();
  if (!state.pending) return Status::success();
  if (ctx->cancelled()) return contextEnded();
  // Usage of the finished run goes out before its reply, so that a budget
  // check of the next batch counts it.
  Status flushed = flushTokenUsage(client_, ledger_.ledgerDir());
  if (!flushed.ok()) return codexServiceError(flushed);

  CodexBridgePending& p = *state.pending;
  // A run that a killed bridge left behind is ended before anything is said
  // about it: its interruption notice must never race a Codex still at work.
  if (resume && p.codex_process_group != 0) {
    Result<std::size_t> left = platform::killProcessGroup(static_cast<int>(p.codex_process_group),
                                                          static_cast<std::uint64_t>(p.codex_start_time),
                                                          kEarlierRunWait);
    if (!left.ok() || left.value() != 0) return Error::fixed(kErrEarlierRunAlive);
    p.codex_process_group = 0;
    p.codex_start_time = 0;
  }
  if (p.phase == kPhasePreflight) {
    // Codex never ran for it: the batch is read and run again.
    AQ_TRY(ledger_.clearEmptyPreflightArchive(p.message.id));
    state.pending.reset();
    return ledger_.save();
  }
  if (p.phase == kPhaseRunning) {
    if (!resume) return Error::fixed(kErrUnfinishedWork);
    // A run that a crash or stop cut short is never started again: its
    // messages get the interruption notice instead.
    p.phase = std::string(kPhaseReply);
    p.reply = std::string(kInterruptedNotice);
    p.activity_failed = true;
    AQ_TRY(ledger_.save());
  }

  const CodexBridgeMessage first = p.message;
  AQ_ASSIGN(bool handled, ledger_.wasHandled(first.id));
  Delivery done;
  if (handled) {
    AQ_ASSIGN(done, adoptEarlierDelivery(p));
  } else {
    AQ_ASSIGN(done, deliver(p));
  }

  int64_t cursor = p.event_id;
  for (int64_t id : p.event_ids) cursor = std::max(cursor, id);
  const bool failed = p.activity_failed || (!done.sent && !done.skipped);
  state.cursor = cursor;
  state.pending.reset();
  AQ_TRY(ledger_.save());

  // Joining the previous sender first keeps at most one of them alive.
  activityFinish_.reset();
  activityFinish_ = std::make_shared<ActivityFinish>(
      finishActivity(client_, first.conversation_id, first.id, failed ? "failed" : "done", runtime_.clock));
  return ledger_.status(done.sent ? "replied" : "skipped");
}

// Receipts exist: an earlier delivery got that far, and whatever it did
// stands. Nothing is posted or recorded again.
Result<MessageLoop::Delivery> MessageLoop::adoptEarlierDelivery(const CodexBridgePending& p) {
  AQ_ASSIGN(EarlierDelivery earlier, readEarlierReceipt(ledger_.receiptPath(p.message.id)));
  // A crash between two receipts of a batch would leave its later messages
  // without a record of their own; they share the first one's outcome.
  const std::string_view outcome = earlier.sent      ? kOutcomeReplied
                                   : earlier.skipped ? kOutcomeSkipped
                                                     : kOutcomeNotSent;
  for (const CodexBridgeMessage& m : batchMessages(p)) {
    if (m.id == p.message.id) continue;
    AQ_ASSIGN(bool recorded, ledger_.wasHandled(m.id));
    if (!recorded) AQ_TRY(saveReceipt(ledger_.receiptPath(m.id), m.id, p.event_id, earlier.sent, outcome));
  }
  return Delivery{earlier.sent, earlier.skipped};
}

// Posts the reply where the bridge may still answer, then records every
// message of the batch and the turn in its conversation's history.
Result<MessageLoop::Delivery> MessageLoop::deliver(const CodexBridgePending& p) {
  const CodexBridgeMessage& first = p.message;
  Delivery done;
  done.skipped = p.phase == kPhaseSkipped;
  if (!done.skipped) {
    AQ_ASSIGN(ConversationAccess access, conversations_.authorized({first.conversation_id}));
    if (access.authorized && !access.paused) {
      json::Value args = json::Value::object();
      args.set("conversation_id", first.conversation_id);
      args.set("client_message_id",
               std::string(isQuotaNoticeText(p.reply) ? kQuotaNoticeIDPrefix : kCodexReplyIDPrefix) + first.id);
      args.set("reply_to", first.id);
      args.set("kind", "markdown");
      args.set("text", p.reply);
      Result<json::Value> posted = perform(client_, ledger_.profileDir(), "send", args);
      if (posted.ok()) {
        done.sent = true;
      } else if (!codexDenied(posted.error())) {
        return codexServiceError(posted.error());
      }
    }
  }
  const std::string_view outcome = done.sent ? kOutcomeReplied : done.skipped ? kOutcomeSkipped : kOutcomeNotSent;
  for (const CodexBridgeMessage& m : batchMessages(p)) {
    AQ_TRY(saveReceipt(ledger_.receiptPath(m.id), m.id, p.event_id, done.sent, outcome));
  }
  if (done.sent || done.skipped) addHistoryTurn(ledger_.state(), p);
  return done;
}

// A supervised bridge has a receiver filling the inbox; receiving here too
// would race it for the profile lock on every pass.
Result<BufferedEvents> MessageLoop::fetchEvents(int64_t after, int limit) {
  if (runtime_.health != nullptr) return bufferedEvents(client_, ledger_.profileDir(), after, limit);
  return aq::fetchEvents(client_, ledger_.profileDir(), after, limit);
}

}  // namespace aq::bridges
