// What the agent is doing during a Codex run, as the conversation sees it:
// activity records sent to the service, and the reading of Codex's JSON
// event lines that turns tool events into phases and records token usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/core/api_client.h"

namespace aq::bridges {

inline constexpr int64_t kFinalActivitySeq = INT64_MAX;
inline constexpr std::size_t kCodexLineLimit = 1u << 20;

// "codex-" + codexMessageKey(source message id).
std::string activityRunID(std::string_view sourceMessageID);

// POSTs one activity record; the answer's status, or 0 when none arrived.
int sendActivity(const Client& client, Clock& clock, const std::string& conversationID,
                 const std::string& sourceMessageID, const std::string& runID, std::string_view phase,
                 int64_t seq);

// One run's reporter: its loop runs in a thread of its own from creation
// until close (or the destructor), and is joined there.
class ActivityReporter {
 public:
  ActivityReporter(Client client, std::string conversationID, std::string sourceMessageID,
                   Clock& clock = systemClock());
  ~ActivityReporter();
  ActivityReporter(const ActivityReporter&) = delete;
  ActivityReporter& operator=(const ActivityReporter&) = delete;

  // Never blocks; the newest phase replaces one still queued.
  void update(std::string phase) AQ_EXCLUDES(mu_);
  // Stops the loop and waits for it; later calls do nothing.
  void close();

 private:
  void loop();
  struct Update {
    std::string phase;
    TimePoint at;
  };
  std::optional<Update> takeUpdate() AQ_EXCLUDES(mu_);

  Client client_;
  std::string conversation_;
  std::string source_;
  std::string run_;
  Clock& clock_;
  Mutex mu_;
  std::optional<Update> slot_ AQ_GUARDED_BY(mu_);
  std::shared_ptr<CancelToken> stop_ = std::make_shared<CancelToken>();
  std::once_flag once_;
  std::thread thread_;
};

// The final phase, sent from a thread of its own (up to 3 attempts, 500 ms
// apart) with the largest sequence number; the returned handle joins that
// thread when dropped, so no sender outlives its owner.
class ActivityFinish {
 public:
  explicit ActivityFinish(std::thread t) : thread_(std::move(t)) {}
  ActivityFinish(ActivityFinish&&) = default;
  ActivityFinish& operator=(ActivityFinish&&) = default;
  ~ActivityFinish() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
ActivityFinish finishActivity(const Client& client, const std::string& conversationID,
                              const std::string& sourceMessageID, std::string phase, Clock& clock = systemClock());

// Token usage of one completed Codex turn, each field as present in the line.
struct CodexTurnUsage {
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> cacheReads;
  std::optional<int64_t> cacheWrites;
};
using UsageSink = std::function<void(const CodexTurnUsage&)>;
// Where the phases read from the stream go: update of the run's reporter.
using PhaseSink = std::function<void(std::string phase)>;

// The stream of the child's standard output: split into lines (over-long
// lines dropped whole), each line read as one Codex event.
class CodexActivityOutput {
 public:
  CodexActivityOutput(PhaseSink phases, UsageSink usage) : phases_(std::move(phases)), usage_(std::move(usage)) {}
  // Always takes every byte.
  std::size_t write(std::string_view bytes);
  void consume(std::string_view line);

 private:
  PhaseSink phases_;
  UsageSink usage_;
  std::string line_;
  bool discard_ = false;
};

}  // namespace aq::bridges
