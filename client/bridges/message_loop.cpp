// The bridge's message loop: one pass finishes the batch left in flight,
// reads the events after the cursor, merges the messages that belong
// together, has Codex answer them once and delivers that answer once.
//
// The order of the steps is the whole point. Every durable effect (the batch
// recorded, claims, the reply saved, the post, receipts, the cursor) happens
// in an order that lets the next start tell from the files alone what a
// crash interrupted, so that no message runs Codex twice or gets two answers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/cancel.h"
#include "client/bridges/activity_reporter.h"
#include "client/bridges/bridge_state.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/service_errors.h"
#include "client/bridges/token_usage.h"
#include "client/core/fixed_errors.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"

namespace aq::bridges {

const ErrorIdentity kErrUnfinishedWork{"cannot send unfinished Codex work"};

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
  AQ_ASSIGN(std::string text, platform::readFile(path, {kLedgerFileLimit + 1, true}));
  Result<json::Value> v = json::parse(text);
  if (!v.ok() || !v.value().isObject()) return Error::fixed(kErrInvalidReceipt);
  const json::Value* sent = v.value().find("sent");
  const json::Value* outcome = v.value().find("outcome");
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

Status CodexBridge::poll(const std::shared_ptr<CancelToken>& ctx) {
  // Cursor moves one save per event, so that a crash never reads it again.
  auto passOver = [this](int64_t eventID) {
    state_.cursor = eventID;
    return save();
  };

  // A message at or below the cursor of another state of this identity was
  // that state's to answer; it is settled here without a run.
  auto settledEarlier = [this](const Event& e, const CodexBridgeMessage& m) -> Result<bool> {
    const std::string& conversation = m.conversation_id;
    auto cachedKind = [this, &conversation]() -> std::optional<std::string> {
      if (!conversations_) return std::nullopt;
      auto it = conversations_->find(conversation);
      if (it == conversations_->end()) return std::nullopt;
      return it->second.kind;
    };
    if (ledgerDirectCursor_ >= e.ID && !cachedKind()) AQ_TRY(refreshConversations());
    auto listed = ledgerCursors_.find(conversation);
    if (listed != ledgerCursors_.end() && listed->second >= e.ID) return true;
    return ledgerDirectCursor_ >= e.ID && cachedKind() == "direct";
  };

  auto pass = [&]() -> Status {
    if (ctx->cancelled()) return contextEnded();
    if (state_.pending) AQ_TRY(finishPending(ctx, true));
    // Recovery does nothing unless a business run timed out.
    if (modelRecoveryRequired) AQ_TRY(recoverAfterBusinessTimeout(ctx));
    if (health != nullptr) AQ_TRY(health->intakeReady());
    Result<BufferedEvents> page = fetchEvents(state_.cursor, kEventPageLimit);
    if (!page.ok()) return codexServiceError(page.error());

    for (const Event& e : page.value().events) {
      if (ctx->cancelled()) return contextEnded();
      if (e.ID <= state_.cursor) continue;
      if (conversationChange(e)) dropConversations();

      std::optional<CodexBridgeMessage> m = messageOf(e);
      bool candidate = m && m->sender_id != state_.User && !isQuotaNotice(*m);
      if (candidate) {
        AQ_ASSIGN(candidate, considers(m->conversation_id));
      }
      if (!candidate) {
        AQ_TRY(passOver(e.ID));
        continue;
      }
      AQ_ASSIGN(bool handled, wasHandled(m->id));
      if (handled) {
        AQ_TRY(passOver(e.ID));
        continue;
      }
      AQ_ASSIGN(bool earlier, settledEarlier(e, *m));
      if (earlier) {
        AQ_TRY(saveReceipt(receiptPath(m->id), m->id, e.ID, false, kOutcomeCursorProcessed));
        AQ_TRY(passOver(e.ID));
        continue;
      }
      AQ_ASSIGN(ConversationAccess access, authorized({m->conversation_id}));
      if (!access.authorized || access.paused) {
        AQ_TRY(passOver(e.ID));
        continue;
      }

      AQ_ASSIGN(CodexBatch batch, collectBatch(ctx, e, *m));
      CodexBridgePending p;
      p.event_id = batch.eventIDs.back();
      p.message = *m;
      p.messages = batch.messages;
      p.event_ids = batch.eventIDs;
      p.phase = std::string(kPhasePreflight);
      state_.pending = std::move(p);
      AQ_TRY(save());

      Result<std::string> run = runBatch ? runBatch(ctx, batch.messages, false)
                                         : executeModeBatch(ctx, batch.messages, false);
      // Interrupted: the batch stays as last saved, and a batch that reached
      // "running" is answered with the interruption notice on the next start.
      if (ctx->cancelled()) return contextEnded();
      if (!state_.pending) return Error::fixed(kErrInvalidPendingWork);

      std::string reply;
      if (run.ok()) {
        reply = std::move(run).value();
      } else if (isCodexPreflightError(run.error())) {
        // Codex never started: forget the batch and read it again later.
        AQ_TRY(clearEmptyPreflightArchive(m->id));
        state_.pending.reset();
        AQ_TRY(save());
        return codexServiceError(codexPreflightCause(run.error()));
      } else {
        if (run.error().is(kErrCodexDeadline)) {
          startupModelConfirmed = false;
          modelRecoveryRequired = true;
          reply = std::string(kTimeoutNotice);
        } else {
          modelUnavailable = true;
          reply = std::string(kFailedNotice);
        }
        state_.pending->activity_failed = true;
        // No new replies are promised until the model is proven again; a
        // failure to say so changes nothing here.
        if (replyLease != nullptr) (void)replyLease->setReady(false);
      }
      state_.pending->phase = std::string(reply.empty() ? kPhaseSkipped : kPhaseReply);
      state_.pending->reply = std::move(reply);
      AQ_TRY(save());
      AQ_TRY(finishPending(ctx, false));

      if (modelUnavailable) return Error::fixed(kErrCodexModelNotReady);
      if (modelRecoveryRequired) AQ_TRY(recoverAfterBusinessTimeout(ctx));
    }

    if (page.value().nextCursor > state_.cursor) {
      state_.cursor = page.value().nextCursor;
      return save();
    }
    return Status::success();
  };

  Status result = pass();
  if (health != nullptr) health->businessResult(result);
  return result;
}

Result<CodexBatch> CodexBridge::collectBatch(const std::shared_ptr<CancelToken>& ctx, const Event& first,
                                             const CodexBridgeMessage& message) {
  CodexBatch batch{{message}, {first.ID}};
  if (options_.MergeWindow <= std::chrono::milliseconds(0)) return batch;

  const TimePoint deadline = clock->now() + options_.MergeWindow;
  int64_t highest = first.ID;
  for (;;) {
    // The cursor stays where it is while collecting: these events are not
    // processed until the batch is delivered.
    Result<BufferedEvents> page = fetchEvents(state_.cursor, kEventPageLimit);
    if (!page.ok()) return codexServiceError(page.error());
    bool closed = false;
    for (const Event& e : page.value().events) {
      if (e.ID <= highest) continue;
      highest = e.ID;
      if (conversationChange(e)) {
        dropConversations();
        continue;
      }
      if (e.Type != "message.created") continue;
      std::optional<CodexBridgeMessage> m = messageOf(e);
      if (!m) continue;
      if (m->conversation_id != message.conversation_id || m->sender_id == state_.User || isQuotaNotice(*m)) {
        closed = true;
        break;
      }
      AQ_ASSIGN(bool considered, considers(m->conversation_id));
      if (!considered) {
        closed = true;
        break;
      }
      AQ_ASSIGN(bool handled, wasHandled(m->id));
      if (handled) continue;
      AQ_ASSIGN(ConversationAccess access, authorized({m->conversation_id}));
      if (!access.authorized || access.paused) {
        closed = true;
        break;
      }
      batch.messages.push_back(std::move(*m));
      batch.eventIDs.push_back(e.ID);
    }
    if (closed) return batch;
    const TimePoint now = clock->now();
    if (now >= deadline) return batch;
    const std::chrono::nanoseconds wait =
        std::min<std::chrono::nanoseconds>(deadline - now, kMergePollStep);
    if (clock->sleepFor(wait, ctx.get())) return contextEnded();
  }
}

Status CodexBridge::finishPending(const std::shared_ptr<CancelToken>& ctx, bool resume) {
  if (!state_.pending) return Status::success();
  if (ctx->cancelled()) return contextEnded();
  // Usage of the finished run goes out before its reply, so that a budget
  // check of the next batch counts it.
  Status flushed = flushTokenUsage(client_, ledgerDir_);
  if (!flushed.ok()) return codexServiceError(flushed);

  CodexBridgePending& p = *state_.pending;
  if (p.phase == kPhasePreflight) {
    // Codex never ran for it: the batch is read and run again.
    AQ_TRY(clearEmptyPreflightArchive(p.message.id));
    state_.pending.reset();
    return save();
  }
  if (p.phase == kPhaseRunning) {
    if (!resume) return Error::fixed(kErrUnfinishedWork);
    // A run that a crash or stop cut short is never started again: its
    // messages get the interruption notice instead.
    p.phase = std::string(kPhaseReply);
    p.reply = std::string(kInterruptedNotice);
    p.activity_failed = true;
    AQ_TRY(save());
  }

  const std::vector<CodexBridgeMessage> messages = batchMessages(p);
  const CodexBridgeMessage first = p.message;
  AQ_ASSIGN(bool handled, wasHandled(first.id));
  bool skipped = p.phase == kPhaseSkipped;
  bool sent = false;
  if (handled) {
    // Receipts exist: an earlier delivery got that far, and whatever it did
    // stands. Nothing is posted or recorded again.
    AQ_ASSIGN(EarlierDelivery earlier, readEarlierReceipt(receiptPath(first.id)));
    sent = earlier.sent;
    skipped = earlier.skipped;
    // A crash between two receipts of a batch would leave its later messages
    // without a record of their own; they share the first one's outcome.
    const std::string_view outcome = sent ? kOutcomeReplied : skipped ? kOutcomeSkipped : kOutcomeNotSent;
    for (const CodexBridgeMessage& m : messages) {
      if (m.id == first.id) continue;
      AQ_ASSIGN(bool recorded, wasHandled(m.id));
      if (!recorded) AQ_TRY(saveReceipt(receiptPath(m.id), m.id, p.event_id, sent, outcome));
    }
  } else {
    if (!skipped) {
      AQ_ASSIGN(ConversationAccess access, authorized({first.conversation_id}));
      if (access.authorized && !access.paused) {
        json::Value args = json::Value::object();
        args.set("conversation_id", first.conversation_id);
        args.set("client_message_id",
                 std::string(isQuotaNoticeText(p.reply) ? kQuotaNoticeIDPrefix : kCodexReplyIDPrefix) + first.id);
        args.set("reply_to", first.id);
        args.set("kind", "markdown");
        args.set("text", p.reply);
        Result<json::Value> posted = perform(client_, profileDir_, "send", args);
        if (posted.ok()) {
          sent = true;
        } else if (!codexDenied(posted.error())) {
          return codexServiceError(posted.error());
        }
      }
    }
    const std::string_view outcome = sent ? kOutcomeReplied : skipped ? kOutcomeSkipped : kOutcomeNotSent;
    for (const CodexBridgeMessage& m : messages) {
      AQ_TRY(saveReceipt(receiptPath(m.id), m.id, p.event_id, sent, outcome));
    }
    if (sent || skipped) addHistoryTurn(state_, p);
  }

  int64_t cursor = p.event_id;
  for (int64_t id : p.event_ids) cursor = std::max(cursor, id);
  const bool failed = p.activity_failed || (!sent && !skipped);
  state_.cursor = cursor;
  state_.pending.reset();
  AQ_TRY(save());

  // Joining the previous sender first keeps at most one of them alive.
  activityFinish_.reset();
  activityFinish_ = std::make_shared<ActivityFinish>(
      finishActivity(client_, first.conversation_id, first.id, failed ? "failed" : "done", *clock));
  return status(sent ? "replied" : "skipped");
}

}  // namespace aq::bridges
