// Control routes of the local service for the inbox: events of any kind (the
// stream carries more than messages) and deleted conversations.
#include <string>
#include <utility>
#include <vector>

#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

// The agents that see an event of the conversation; every agent when the
// event belongs to none.
std::set<std::string> agentAudience(ServiceState& st, const Conversation* conv) {
  std::set<std::string> out;
  for (const Agent& a : st.agents) {
    // The set is worked out when the event is appended and stored with it, so an agent enrolled
    // later is not in the audience of an earlier event.
    if (conv == nullptr || conv->hasMember(a.userId)) out.insert(a.userId);
  }
  return out;
}

// Ids come from the running counter, so events appended here stand in the list in rising id order.
// The new id is returned so that a test can compare it with a cursor.
int64_t appendEvent(ServiceState& st, std::string type, std::string conversationId, json::Value data,
                    std::set<std::string> audience) {
  Event e;
  e.id = st.nextEventId++;
  e.type = std::move(type);
  e.conversationId = std::move(conversationId);
  e.data = std::move(data);
  e.createdAt = nowText();
  e.audience = std::move(audience);
  st.events.push_back(std::move(e));
  return st.events.back().id;
}

Answer controlEvent(ServiceState& st, Call& c) {
  const json::Value* type = c.body.find("type");
  const json::Value* conv = c.body.find("conversation_id");
  if (type == nullptr || !type->isString() || type->asString().empty() ||
      (conv != nullptr && !conv->isNull() && !conv->isString())) {
    return invalid("type is required; conversation_id must be a string");
  }
  // An absent, null or empty conversation_id all end as empty text here. The look-up is then
  // skipped, found stays null and the event goes to every agent, while an id that names no
  // conversation is answered with not found.
  std::string convId = conv != nullptr && conv->isString() ? conv->asString() : "";
  const Conversation* found = nullptr;
  if (!convId.empty()) {
    found = st.conversation(convId);
    if (found == nullptr) return notFound();
  }
  const json::Value* data = c.body.find("data");
  int64_t id = appendEvent(st, type->asString(), convId, data != nullptr ? *data : json::Value(),
                           agentAudience(st, found));
  return ok(object({{"id", id}}), 201);
}

Answer controlDelete(ServiceState& st, Call& c) {
  const Conversation* conv = st.conversation(c.params[0]);
  if (conv == nullptr) return notFound();
  std::string id = conv->id;
  // The deletion is itself an event for the conversation's agents. It is appended first and the
  // conversation is marked as deleted afterwards.
  int64_t eventId = appendEvent(st, "conversation.deleted", id,
                                object({{"id", id}, {"deleted_at", nowText()}}), agentAudience(st, conv));
  // The set holds an id once, however often it is inserted.
  st.deletedConversations.insert(id);
  return ok(object({{"id", eventId}, {"conversation_id", id}}));
}

}  // namespace

void addInboxRoutes(const AddRoute& add) {
  add("POST", "/_emulator/events", controlEvent);
  add("POST", "/_emulator/conversations/{id}/delete", controlDelete);
}

}  // namespace aq::testing::emulator
