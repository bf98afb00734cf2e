/*
 * Appends supervisor events to a log and rotates it by size. appendSupervisorEvent looks at the
 * log first, moves a full one over the previous log, then encodes an EventLine and appends it. The
 * type checks come before any change, so a refusal leaves both files as they were.
 */
#include "client/supervisor/events.h"

#include "client/base/json_time.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

const ErrorIdentity kErrInvalidEventLog{"invalid supervisor event log"};
const ErrorIdentity kErrInvalidPreviousLog{"invalid supervisor previous log"};

namespace {

struct EventLine {
  TimePoint At = kZeroTime;
  std::string Event;
  std::string Code;
  SupervisorState State;
  bridges::BridgeHealthSnapshot Health;

  // The keys are written in the order of this table, so moving a row changes the text of the log
  // lines.
  static const json::FieldTable<EventLine>& jsonFields() {
    static const json::FieldTable<EventLine> table{
        json::field("at", &EventLine::At),
        json::field("event", &EventLine::Event),
        json::field("code", &EventLine::Code),
        json::field("state", &EventLine::State),
        json::field("health", &EventLine::Health),
    };
    return table;
  }
};

// The file's type, or nullopt when it does not exist.
Result<std::optional<platform::FileStatus>> look(const std::string& path) {
  // The link itself is examined, so a symbolic link to a regular file does not count as regular.
  auto st = platform::linkStatus(path);
  if (st.ok()) return std::optional<platform::FileStatus>(*st);
  if (platform::isNotFound(st.error())) return std::optional<platform::FileStatus>();
  return st.error();
}

}  // namespace

Status appendSupervisorEvent(const std::string& dir, std::string_view event, std::string_view code,
                             const SupervisorState& state, const bridges::BridgeHealthSnapshot& health,
                             Clock& clock) {
  const std::string log = platform::joinPath(dir, kEventLogFile);
  AQ_ASSIGN(auto current, look(log));
  if (current && current->type != platform::FileType::Regular) return Error::fixed(kErrInvalidEventLog);
  // The size is tested before the new line is added: a log of 1048575 bytes still takes a whole
  // line and ends above the limit, and the next call rotates it.
  if (current && current->size >= kEventLogRotateBytes) {
    const std::string previous = log + std::string(kPreviousLogSuffix);
    AQ_ASSIGN(auto old, look(previous));
    if (old && old->type != platform::FileType::Regular) return Error::fixed(kErrInvalidPreviousLog);
    if (old) AQ_TRY(platform::removeFile(previous));
    AQ_TRY(platform::replaceFile(log, previous));
  }
  EventLine line{clock.now(), std::string(event), std::string(code), state, health};
  // After a rotation the log no longer exists, so this append creates it anew, with access for the
  // owner only.
  return platform::appendFile(log, json::encode(line, json::WriteOptions{.escapeHTML = true, .indent = 0}) + "\n",
                              0600);
}

}  // namespace aq::supervisor
