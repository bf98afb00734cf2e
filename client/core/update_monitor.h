// The background update monitor of the long-running front ends. Its notices
// and the front end's own lines share one output through
// updateSynchronizedWriter (output.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/mutex.h"
#include "client/base/time.h"
#include "client/core/api_client.h"
#include "client/core/update_state.h"

namespace aq {

inline constexpr std::chrono::seconds kUpdateMonitorTick{60};

// Hands a status that must be announced to whoever can deliver it. Its own
// failures are its own business: the monitor goes on.
using UpdateNotifier = std::function<void(const ClientUpdateStatus&)>;
// Says whether an announcement could be delivered right now.
using UpdateGate = std::function<bool()>;

// Where the monitor's ticks come from.
class UpdateTickSource {
 public:
  virtual ~UpdateTickSource() = default;
  // Waits for the next tick and gives its time; nullopt once the source is
  // closed or when cancel ends first.
  virtual std::optional<TimePoint> next(CancelToken& cancel) = 0;
};

// Ticks every period of real time after its creation, each carrying the
// clock's time then. A receiver that falls behind gets one late tick at once
// and then the regular beat again; missed ticks are not made up.
class UpdateTicker : public UpdateTickSource {
 public:
  explicit UpdateTicker(std::chrono::nanoseconds period, Clock& clock = systemClock());
  std::optional<TimePoint> next(CancelToken& cancel) override;

 private:
  std::chrono::nanoseconds period_;
  Clock& clock_;
  std::chrono::steady_clock::time_point due_;
};

// Ticks handed in one by one (the Codex bridge's own loop, tests).
class UpdateTickQueue : public UpdateTickSource {
 public:
  UpdateTickQueue();
  void push(TimePoint t);
  // Ticks already pushed are still delivered; then next() gives nullopt.
  void close();
  std::optional<TimePoint> next(CancelToken& cancel) override;

 private:
  // Shared with the wake-up that a cancellation runs, which may come after
  // next() has returned.
  struct State;
  std::shared_ptr<State> st_;
};

// The loop: per tick a quiet check (the one that goes to the network when a
// check is due), then, when there are no gates or the first one says yes, a
// notifying check; a status to announce goes to the notifier. Returns when
// cancel ends or the source closes.
void runClientUpdateMonitor(CancelToken& cancel, const Client& client,
                            const std::string& profileDir, UpdateTickSource& ticks,
                            const UpdateNotifier& notifier, const std::vector<UpdateGate>& gates);

struct UpdateMonitorOptions {
  std::chrono::nanoseconds tick = kUpdateMonitorTick;
  Clock* clock = &systemClock();
};

// A running monitor. It ends when its context is cancelled; dropping the
// handle ends it too and waits for the check in progress.
class UpdateMonitor {
 public:
  UpdateMonitor(UpdateMonitor&&) noexcept = default;
  UpdateMonitor& operator=(UpdateMonitor&&) = delete;
  UpdateMonitor(const UpdateMonitor&) = delete;
  UpdateMonitor& operator=(const UpdateMonitor&) = delete;
  ~UpdateMonitor();

  // The done signal: true once the monitor has ended.
  bool done() const;
  void wait() const;
  // True when the monitor ended within d.
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  friend UpdateMonitor startClientUpdateMonitor(const std::shared_ptr<CancelToken>&, const Client&,
                                                const std::string&, UpdateNotifier,
                                                std::vector<UpdateGate>, UpdateMonitorOptions);
  struct Done {
    mutable Mutex mu;
    mutable CondVar cv;
    bool done AQ_GUARDED_BY(mu) = false;
  };
  UpdateMonitor() = default;
  std::shared_ptr<CancelToken> cancel_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

// Starts the monitor on its own thread and returns at once; the first check
// comes with the first tick, one period after the start. The monitor talks to
// the service with the server URL alone: no token, identifier or identity.
// `cancel` must be owned by a shared_ptr.
UpdateMonitor startClientUpdateMonitor(const std::shared_ptr<CancelToken>& cancel,
                                       const Client& client, const std::string& profileDir,
                                       UpdateNotifier notifier, std::vector<UpdateGate> gates = {},
                                       UpdateMonitorOptions options = {});

}  // namespace aq
