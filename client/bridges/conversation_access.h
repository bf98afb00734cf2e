// Which conversations the Codex bridge may serve, from its options, its
// identity and the service's answers, with the service's conversation list
// cached between changes. The message loop asks it about every message and
// the Codex run once more before launching; the run's start-up checks the
// selected conversation through it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/bridges/bridge_state.h"
#include "client/core/api_client.h"

namespace aq::bridges {

// One conversation of GET /v1/conversations, as the bridge judges it.
struct CodexBridgeConversation {
  std::string id;
  std::string kind;
  std::string org_id;
  bool automation_paused = false;
  std::string management_manager_id;
  std::string management_employee_id;

  static const json::FieldTable<CodexBridgeConversation>& jsonFields();
};

struct ConversationAccess {
  bool authorized = false;
  bool paused = false;
};

extern const ErrorIdentity kErrEmployeeOrgUnavailable;  // "authenticated employee organization is unavailable"
extern const ErrorIdentity kErrDefaultTargetNotAdminDirect;  // "default bridge target must be the administrator direct conversation"

class BridgeConversations {
 public:
  // The client learns the organisation when its profile lacks one; the
  // ledger gives the options and the agent the state belongs to.
  BridgeConversations(Client& client, const CodexLedger& ledger) : client_(client), ledger_(ledger) {}
  BridgeConversations(const BridgeConversations&) = delete;
  BridgeConversations& operator=(const BridgeConversations&) = delete;

  // Whether this agent and scope allow the conversation (its pause aside).
  bool permits(const CodexBridgeConversation& c) const;
  // Rebuilds the conversation cache from the service.
  Status refreshConversations();
  // Whether the bridge looks at the conversation's messages at all; asks the
  // service only when the cache misses.
  Result<bool> considers(const std::string& conversationID);
  // May the bridge answer in the first conversation of ids (the primary one
  // when empty) now, and is automation paused there? A denial of the
  // service is "not authorized", no error.
  Result<ConversationAccess> authorized(const std::vector<std::string>& ids);
  // Dropped on conversation change events; refilled on the next miss.
  void dropConversations() { conversations_.reset(); }
  // The cached entry of the conversation; null when there is no cache or it
  // holds no such conversation. Never asks the service.
  const CodexBridgeConversation* cached(const std::string& conversationID) const;

 private:
  Client& client_;
  const CodexLedger& ledger_;
  std::optional<std::map<std::string, CodexBridgeConversation>> conversations_;
};

}  // namespace aq::bridges
