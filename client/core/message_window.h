// Message windows: one page of a conversation's messages chosen by sequence
// cursor, merged with the messages of that conversation that the local
// inbox already holds (with their archived originals).
#pragma once

#include <cstdint>
#include <string>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq {

// The window refusals, each ending the operation before any request.
extern const ErrorIdentity kErrCursorsCombined;         // "after_seq and before_seq cannot be combined"
extern const ErrorIdentity kErrMessageCursor;           // "message cursor must be a nonnegative integer"
extern const ErrorIdentity kErrBackwardsBoolean;        // "backwards must be a boolean"
extern const ErrorIdentity kErrBeforeNeedsBackwards;    // "before_seq requires backwards traversal"
extern const ErrorIdentity kErrAfterWithBackwards;      // "after_seq and backwards cannot be combined"
extern const ErrorIdentity kErrMessageLimit;            // "message limit must be 1..200"

struct messageWindow {
  int64_t after = 0;   // sequence numbers above it
  int64_t before = 0;  // with hasBefore: sequence numbers below it
  bool hasBefore = false;
  bool backwards = false;  // taken from the newest end; always with hasBefore
  int limit = 100;         // 1..200

  // The service request's query: "limit" and one of before_seq, backwards or
  // after_seq, in key order.
  std::string query() const;
  bool includes(int64_t seq) const;
};

// One cursor or limit value: a decimal string, an exact integer, or a
// floating-point number that is a whole number from 0 to 2^53 - 1.
Result<int64_t> messageInteger(const json::Value& value);

// From the arguments after_seq, before_seq, backwards and limit.
Result<messageWindow> parseMessageWindow(const json::Value& args);

// The service's page with its items replaced by the window's messages from
// both sides in ascending seq order (a local copy winning over the
// service's), and has_more set. A page that is not an object comes back
// unchanged. Only the inbox events of the window that is returned are read.
Result<json::Value> mergeArchivedMessageWindow(const std::string& profileDir,
                                               const std::string& conversationID,
                                               const messageWindow& window, json::Value page);

}  // namespace aq
