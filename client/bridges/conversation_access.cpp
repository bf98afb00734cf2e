/*
 * Decides which conversations the bridge may serve, from the agent's identity, the configured
 * scope and a cached conversation list. considers is the cheap first filter and asks the service
 * only when the scope needs a conversation that is not cached. authorized is the full check: it
 * reads the members and reloads the list before applying permits. refreshConversations fills the
 * cache and, when the client has no organization yet, the client's identity too.
 */
#include "client/bridges/conversation_access.h"

#include "client/base/encoding.h"
#include "client/bridges/service_errors.h"
#include "client/core/identity.h"

namespace aq::bridges {

const ErrorIdentity kErrEmployeeOrgUnavailable{"authenticated employee organization is unavailable"};
const ErrorIdentity kErrDefaultTargetNotAdminDirect{
    "default bridge target must be the administrator direct conversation"};

// Maps JSON member names to fields; the table is built once, on first use.
const json::FieldTable<CodexBridgeConversation>& CodexBridgeConversation::jsonFields() {
  using T = CodexBridgeConversation;
  static const json::FieldTable<T> t{
      json::field("id", &T::id),
      json::field("kind", &T::kind),
      json::field("org_id", &T::org_id),
      json::field("automation_paused", &T::automation_paused),
      json::field("management_manager_id", &T::management_manager_id),
      json::field("management_employee_id", &T::management_employee_id),
  };
  return t;
}

namespace {

struct ConversationList {
  std::vector<CodexBridgeConversation> items;
  static const json::FieldTable<ConversationList>& jsonFields() {
    static const json::FieldTable<ConversationList> t{json::field("items", &ConversationList::items)};
    return t;
  }
};

struct Member {
  std::string ID;
  std::string Kind;
  std::string Role;
  static const json::FieldTable<Member>& jsonFields() {
    static const json::FieldTable<Member> t{
        json::field("id", &Member::ID),
        json::field("kind", &Member::Kind),
        json::field("role", &Member::Role),
    };
    return t;
  }
};

struct MemberList {
  std::vector<Member> items;
  static const json::FieldTable<MemberList>& jsonFields() {
    static const json::FieldTable<MemberList> t{json::field("items", &MemberList::items)};
    return t;
  }
};

// A direct conversation between a manager and an employee, this agent being one of them.
bool managementOf(const CodexBridgeConversation& c, const std::string& user) {
  // Both IDs must be set and differ, so an empty user never matches and one person in both roles
  // does not count.
  return c.kind == "direct" && !c.management_manager_id.empty() && !c.management_employee_id.empty() &&
         c.management_manager_id != c.management_employee_id &&
         (user == c.management_manager_id || user == c.management_employee_id);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  for (const std::string& x : ids) {
    if (x == id) return true;
  }
  return false;
}

}  // namespace

// Organization and kind are checked first, and the explicit list cannot override them. After that
// a listed ID passes under any scope, while others need "all", or "all_direct" for a direct
// conversation.
bool BridgeConversations::permits(const CodexBridgeConversation& c) const {
  const std::string orgID = identityString(client_.profile().Org, "id");
  const std::string userID = identityString(client_.profile().User, "id");
  // Without this, a conversation with no organization would match a profile whose organization is
  // still unknown.
  if (c.org_id.empty()) return false;
  if (!(c.org_id == orgID || managementOf(c, userID))) return false;
  if (c.kind != "direct" && c.kind != "group") return false;
  if (contains(ledger_.explicitList(), c.id)) return true;
  const std::string scope = ledger_.conversationScope();
  if (scope == "all") return true;
  return scope == "all_direct" && c.kind == "direct";
}

Status BridgeConversations::refreshConversations() {
  std::string orgID = identityString(client_.profile().Org, "id");
  // The identity is looked up only while the organization is unknown. It must be the ledger's
  // user, an agent, and belong to the organization returned with it.
  if (orgID.empty()) {
    Result<Profile> me = currentIdentity(client_);
    if (!me.ok()) return codexServiceError(me.error());
    const Profile& p = me.value();
    orgID = identityString(p.Org, "id");
    if (identityString(p.User, "id") != ledger_.state().User || identityString(p.User, "kind") != "agent" ||
        orgID.empty() || identityString(p.User, "org_id") != orgID) {
      return Error::fixed(kErrEmployeeOrgUnavailable);
    }
    // permits reads the organization from the client's profile, so it has to be stored there and
    // not just used locally.
    client_.setIdentity(p.User, p.Org);
  }
  ConversationList list;
  Status got = client_.jsonInto("GET", "/v1/conversations", nullptr, list);
  if (!got.ok()) return codexServiceError(got.error());
  std::map<std::string, CodexBridgeConversation> cache;
  for (CodexBridgeConversation& c : list.items) {
    // Other organizations' conversations are dropped unless this agent is a party to their
    // management; if an ID is repeated, the last entry wins.
    if (c.org_id == orgID || managementOf(c, ledger_.state().User)) cache[c.id] = std::move(c);
  }
  // Replaced only after a complete load, so a failed request keeps the previous list. Pointers
  // handed out by cached end here.
  conversations_ = std::move(cache);
  return Status::success();
}

Result<bool> BridgeConversations::considers(const std::string& conversationID) {
  // A listed ID passes without a lookup; its organization and kind are left to authorized.
  if (contains(ledger_.explicitList(), conversationID)) return true;
  if (ledger_.conversationScope() == "explicit") return false;
  // A cached conversation is judged as it was last loaded. An unknown ID triggers a reload, after
  // which conversations_ is set and may be dereferenced.
  if (!conversations_ || conversations_->count(conversationID) == 0) AQ_TRY(refreshConversations());
  auto it = conversations_->find(conversationID);
  return it != conversations_->end() && permits(it->second);
}

// Null means either that no list was loaded or that the ID is not in it; this never asks the
// service.
const CodexBridgeConversation* BridgeConversations::cached(const std::string& conversationID) const {
  if (!conversations_) return nullptr;
  auto it = conversations_->find(conversationID);
  return it == conversations_->end() ? nullptr : &it->second;
}

Result<ConversationAccess> BridgeConversations::authorized(const std::vector<std::string>& ids) {
  // The first ID decides; with none given, the configured conversation is checked.
  const std::string id = ids.empty() ? ledger_.options().Conversation : ids.front();
  MemberList members;
  Status got = client_.jsonInto("GET", "/v1/conversations/" + escapePathSegment(id) + "/members", nullptr, members);
  if (!got.ok()) {
    // A denial is an answer, returned as an empty access; other failures are passed on as errors.
    if (codexDenied(got)) return ConversationAccess{};
    return codexServiceError(got.error());
  }
  bool member = false;
  bool admin = false;
  // Runs through the whole list, since the agent and the administrator may appear in either order.
  for (const Member& m : members.items) {
    member = member || m.ID == ledger_.state().User;
    admin = admin || (m.Kind == "human" && m.Role == "admin");
  }
  if (!member) return ConversationAccess{};
  // Reloaded even when cached, so that the permission and the paused flag are current.
  AQ_TRY(refreshConversations());
  auto it = conversations_->find(id);
  if (it == conversations_->end() || !permits(it->second)) return ConversationAccess{};
  const CodexBridgeOptions& o = ledger_.options();
  // Applies only to a default target under the explicit scope: it must be direct and have a human
  // administrator among its members. A group with an administrator is therefore refused.
  if (ledger_.conversationScope() == "explicit" && id == o.Conversation && o.DefaultConversation &&
      !(it->second.kind == "direct" && admin)) {
    return Error::fixed(kErrDefaultTargetNotAdminDirect);
  }
  // A pause does not withdraw access; it is reported next to it for the caller to act on.
  return ConversationAccess{true, it->second.automation_paused};
}

}  // namespace aq::bridges
