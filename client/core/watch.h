// The watch run mode: keeps the agent present, pulls new events into the
// inbox and prints every due event as one JSON line until interrupted, with
// client-update notices on the same output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/time.h"
#include "client/core/api_client.h"
#include "client/core/output.h"
#include "client/core/update_monitor.h"
#include "client/core/update_state.h"

namespace aq {

inline constexpr const char* kWatchRetryLine =
    "watch: temporary service error; retrying with saved cursor\n";
inline constexpr std::chrono::seconds kWatchPresenceEvery{30};
inline constexpr std::chrono::seconds kWatchPassWait{2};
inline constexpr std::chrono::seconds kWatchLongestWait{30};

struct WatchOptions {
  // Ends watch (with success) once cancelled; unset: the process's interrupts.
  std::shared_ptr<CancelToken> interrupt;
  // The time that presence is reckoned by and the waits between passes (each
  // ends early with the interrupt).
  Clock* clock = &systemClock();
  // The random part of each wait, in milliseconds (kept within 0..499);
  // unset: drawn uniformly.
  std::function<int64_t()> jitterMillis;
  // Where the retry line goes; unset: standard error.
  std::ostream* errors = nullptr;
  // For the update monitor that runs beside it.
  UpdateMonitorOptions monitor;
};

// Runs until interrupted (no error) or until a line cannot be written (that
// write's error). "after" in the arguments is the first cursor.
Status runWatch(const Client& client, const std::string& profileDir, const json::Value& args,
                std::ostream& out, WatchOptions options = {});

// Writes {"type":"client.update_available","local":true,"data":STATUS} as
// one line through the shared writer.
Status watchUpdateNotifier(updateSynchronizedWriter& writer, const ClientUpdateStatus& status);

}  // namespace aq
