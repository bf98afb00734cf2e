// The local service's count of posts per client message id: a repeat stores
// nothing and answers the first message, and both the C++ API and the
// control endpoint say how often the id was posted.
#include <gtest/gtest.h>

#include "client/core/api_client.h"
#include "testing/local_service/local_service.h"
#include "testing/support/service_agents.h"

namespace aq::testing {
namespace {

TEST(LocalServiceBridgeTest, CountsPostsAndMessagesPerClientMessageID) {
  LocalService svc;
  ServiceAgent a = enrolServiceAgent(svc, "count");
  Client client = Client::make(a.profile).value();
  const std::string path = "/v1/conversations/" + a.direct + "/messages";
  auto post = [&](const std::string& clientID, const std::string& text) {
    json::Value body = json::Value::object();
    body.set("client_message_id", clientID);
    json::Value t = json::Value::object();
    t.set("text", text);
    body.set("body", t);
    json::Value answer;
    Status s = client.json("POST", path, &body, &answer);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return answer.find("id")->asString();
  };
  const std::string first = post("codex-reply:m1", "one");
  EXPECT_EQ(post("codex-reply:m1", "a repeat"), first);
  post("codex-reply:m2", "another");
  // An answer lost after the service committed still counts as a post.
  svc.injectFailure({"POST", path, 503, "unavailable", 1, true});
  json::Value body = json::Value::object();
  body.set("client_message_id", "codex-reply:m1");
  body.set("body", json::Value::object());
  EXPECT_FALSE(client.json("POST", path, &body, nullptr).ok());

  struct Want {
    const char* id;
    int64_t messages, posts;
  };
  Profile anon;
  anon.ServerURL = svc.url();
  Client control = Client::make(anon).value();
  for (const Want& w : {Want{"codex-reply:m1", 1, 3}, Want{"codex-reply:m2", 1, 1}, Want{"never", 0, 0}}) {
    SCOPED_TRACE(w.id);
    LocalService::ClientMessageCount n = svc.clientMessageCount(w.id);
    EXPECT_EQ(n.messages, w.messages);
    EXPECT_EQ(n.posts, w.posts);
    json::Value answer;
    ASSERT_TRUE(control.json("GET", std::string("/_emulator/client-messages?client_message_id=") + w.id, nullptr,
                             &answer)
                    .ok());
    EXPECT_EQ(answer.find("messages")->asInt64().value_or(-1), w.messages);
    EXPECT_EQ(answer.find("posts")->asInt64().value_or(-1), w.posts);
  }
  Status missing = control.json("GET", "/_emulator/client-messages", nullptr, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().find(Error::Kind::Api)->apiStatus(), 400);
  EXPECT_EQ(svc.messages(a.direct).items().size(), 2u);
}

}  // namespace
}  // namespace aq::testing
