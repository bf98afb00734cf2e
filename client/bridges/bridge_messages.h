// What the Codex bridge reads of an incoming chat message, the client message
// ids and fixed notices it posts, the cut that keeps texts whole characters,
// and the bound on one reply: what the message loop and the Codex runs share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/json_record.h"

namespace aq::bridges {

// The data of a "message.created" event as the bridge decodes it; keys it
// does not declare are ignored.
struct CodexBridgeMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::string sender_kind;        // omitted when empty; "agent" marks an agent
  std::string client_message_id;  // omitted when empty
  std::string sender_name;
  std::string kind;
  std::string reply_to;           // omitted when empty
  json::RawJSON body;             // byte for byte as received
  std::string local_original;     // omitted when empty
  bool original_unavailable = false;  // omitted when false

  static const json::FieldTable<CodexBridgeMessage>& jsonFields();
};

inline constexpr std::string_view kCodexReplyIDPrefix = "codex-reply:";
inline constexpr std::string_view kQuotaNoticeIDPrefix = "quota-notice:";

// An agent's quota notice, the bridge's own or another agent's: never answered.
bool isQuotaNotice(const CodexBridgeMessage& message);

// The fixed texts posted to conversations or built into replies and histories.
extern const std::string_view kTimeoutNotice;
extern const std::string_view kFailedNotice;
extern const std::string_view kInterruptedNotice;
extern const std::string_view kQuotaTokenNotice;
extern const std::string_view kQuotaCostNotice;
extern const std::string_view kQuotaUnpricedNotice;
extern const std::string_view kTruncationMarker;
extern const std::string_view kReplyLimitNote;

// The limits the cut is used with: history entries, and a reply over its bound.
inline constexpr std::size_t kHistoryTextLimit = 6000;
inline constexpr std::size_t kBoundedReplyTextLimit = 8000;
// The largest encoded {"text": ...} object posted unchanged.
inline constexpr std::size_t kReplyObjectLimit = 60000;

// text when it has at most limit bytes; else at most its first limit bytes,
// never splitting a UTF-8 character, followed by kTruncationMarker.
std::string cutText(std::string_view text, std::size_t limit);

// The reply as one message can carry it: unchanged while {"text": text} encodes
// to at most kReplyObjectLimit bytes, else cut at kBoundedReplyTextLimit and
// followed by kReplyLimitNote.
std::string codexBoundedReply(std::string_view text);

}  // namespace aq::bridges
