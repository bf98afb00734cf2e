// What the local service shows of the bridge's deliveries: how often a client
// message id was posted and how many messages carry it, so that tests can
// assert that a reply went out exactly once across crashes and retries.
#include <string>

#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

json::Value ServiceState::clientMessageCount(const std::string& clientMessageId) const {
  int64_t messages = 0;
  for (const Conversation& c : conversations) {
    for (const Message& m : c.messages) {
      if (m.clientMessageId == clientMessageId) ++messages;
    }
  }
  auto posted = postsByClientMessageId.find(clientMessageId);
  int64_t posts = posted == postsByClientMessageId.end() ? 0 : posted->second;
  return object({{"client_message_id", clientMessageId}, {"messages", messages}, {"posts", posts}});
}

namespace {

Answer controlClientMessages(ServiceState& st, Call& c) {
  const std::string* id = c.q("client_message_id");
  if (id == nullptr || id->empty()) return invalid("client_message_id is required");
  return ok(st.clientMessageCount(*id));
}

}  // namespace

void addBridgeRoutes(const AddRoute& add) { add("GET", "/_emulator/client-messages", controlClientMessages); }

}  // namespace aq::testing::emulator
