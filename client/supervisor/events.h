// The supervisor's event log ("events.jsonl"): one compact JSON line per
// change of phase or code and per observed failure, rotated to "events.jsonl.1"
// at 1 MiB so that at most two files of about that size exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/bridges/health_snapshot.h"
#include "client/supervisor/state.h"

namespace aq::supervisor {

inline constexpr std::string_view kEventTransition = "transition";
inline constexpr std::string_view kEventFailureObserved = "failure_observed";

// A log of this many bytes or more is rotated before the next line.
inline constexpr std::uint64_t kEventLogRotateBytes = 1 << 20;

extern const ErrorIdentity kErrInvalidEventLog;     // "invalid supervisor event log"
extern const ErrorIdentity kErrInvalidPreviousLog;  // "invalid supervisor previous log"

// Appends one line {"at", "event", "code", "state", "health"} to the log in
// dir, with "at" from the clock; a log or previous log that is not a regular
// file is refused and nothing is written.
Status appendSupervisorEvent(const std::string& dir, std::string_view event, std::string_view code,
                             const SupervisorState& state, const bridges::BridgeHealthSnapshot& health,
                             Clock& clock = systemClock());

}  // namespace aq::supervisor
