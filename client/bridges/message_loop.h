// The bridge's message loop: one pass finishes the batch left in flight,
// reads the events after the cursor, merges the messages that belong
// together, has Codex answer them once and delivers that answer once. The
// run's pass loop (bridge_run.h) drives one pass every pass interval; the
// loop drives the conversation checks, the Codex runs and the ledger.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/bridge_runtime.h"
#include "client/bridges/bridge_state.h"
#include "client/bridges/codex_execution.h"
#include "client/bridges/codex_readiness.h"
#include "client/bridges/conversation_access.h"
#include "client/core/api_client.h"
#include "client/core/inbox.h"

namespace aq::bridges {

extern const ErrorIdentity kErrUnfinishedWork;  // "cannot send unfinished Codex work"
extern const ErrorIdentity kErrEarlierRunAlive;  // "Codex run of an earlier start is still alive; state retained"
// How long a starting bridge waits for the Codex run a kill left behind to end.
inline constexpr std::chrono::seconds kEarlierRunWait{5};
// The history of one conversation holds at most this many turns, and its
// compact JSON (HTML characters escaped) at most this many bytes.
inline constexpr std::size_t kHistoryTurnLimit = 6;
inline constexpr std::size_t kHistoryJSONLimit = 48000;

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

class MessageLoop {
 public:
  MessageLoop(Client& client, CodexLedger& ledger, BridgeConversations& conversations, CodexRunner& codex,
              ModelReadiness& readiness, const BridgeRuntime& runtime)
      : client_(client),
        ledger_(ledger),
        conversations_(conversations),
        codex_(codex),
        readiness_(readiness),
        runtime_(runtime) {}
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // One pass of the message loop.
  Status poll(const std::shared_ptr<CancelToken>& ctx);
  Result<CodexBatch> collectBatch(const std::shared_ptr<CancelToken>& ctx, const Event& first,
                                  const CodexBridgeMessage& message);
  Status finishPending(const std::shared_ptr<CancelToken>& ctx, bool resume);
  // The bridge's one way to read events: the inbox the receiver fills when
  // supervised; otherwise receive, archive and acknowledge first.
  Result<BufferedEvents> fetchEvents(int64_t after, int limit);

  // Empty: executeModeBatch.
  BatchRunner runBatch;

 private:
  Status pass(const std::shared_ptr<CancelToken>& ctx);
  Status settleBeforeReading(const std::shared_ptr<CancelToken>& ctx);
  Status passOver(int64_t eventID);
  Result<bool> shouldAnswer(const Event& e, const std::optional<CodexBridgeMessage>& m);
  Result<bool> settledEarlier(const Event& e, const CodexBridgeMessage& m);
  Status answer(const std::shared_ptr<CancelToken>& ctx, const Event& e, const CodexBridgeMessage& m);
  Status recordRun(Result<std::string> run, const CodexBridgeMessage& m);
  // What the delivery of a batch came to.
  struct Delivery {
    bool sent = false;
    bool skipped = false;
  };
  Result<Delivery> adoptEarlierDelivery(const CodexBridgePending& p);
  Result<Delivery> deliver(const CodexBridgePending& p);

  Client& client_;
  CodexLedger& ledger_;
  BridgeConversations& conversations_;
  CodexRunner& codex_;
  ModelReadiness& readiness_;
  const BridgeRuntime& runtime_;
  // The sender of the last batch's final activity phase: it runs on its own
  // while the loop goes on, and is joined when the next one starts or the
  // bridge goes.
  std::shared_ptr<void> activityFinish_;
};

}  // namespace aq::bridges
