// The health file of a supervised bridge: the one record through which a
// bridge tells its supervisor how it is doing. The bridge rewrites it; the
// supervisor reads it strictly and judges it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/failure_codes.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/base/time.h"

namespace aq::bridges {

inline constexpr int64_t kHealthSchema = 1;

// Phases a bridge reports.
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseBusy = "busy";
inline constexpr std::string_view kPhaseRecovering = "recovering";
inline constexpr std::string_view kPhaseBlocked = "blocked";
inline constexpr std::string_view kPhaseStopped = "stopped";

// The failure codes a record carries: client/base/failure_codes.h.

// Seven keys, all always written, in this order; unset times are the zero time.
struct BridgeHealthSnapshot {
  int64_t Schema = 0;
  std::string RunID;
  std::string Phase;
  std::string Code;
  TimePoint UpdatedAt = kZeroTime;   // when the record was computed
  TimePoint ReceivedAt = kZeroTime;  // end of the last successful receive
  TimePoint DeadlineAt = kZeroTime;  // deadline of the model turn in progress

  static const json::FieldTable<BridgeHealthSnapshot>& jsonFields();
};

}  // namespace aq::bridges
