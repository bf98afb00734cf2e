// A scripted event service for the inbox, image archive, message window,
// source-session and watch tests: events by cursor, acknowledgements,
// conversation access, file originals and message pages, on a TestServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/inbox.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq::testing {

class FakeEventService {
 public:
  FakeEventService();
  ~FakeEventService();
  FakeEventService(const FakeEventService&) = delete;
  FakeEventService& operator=(const FakeEventService&) = delete;

  TestServer& server() { return server_; }
  // An enrolled client of this service.
  Client client() const;

  // Events are served after the cursor in the order added, `limit` at a time.
  void addEvent(const json::Value& event);
  // Shorthand for a "message.created" event whose data is the message.
  void addMessageEvent(int64_t id, const std::string& conversationID, const json::Value& message);
  // The next event answer is this body instead (once).
  void answerEventsOnce(int status, const std::string& body);

  // The acknowledged cursors, in order.
  std::vector<int64_t> acks() const;
  // Members requests per conversation.
  int membersRequests(const std::string& conversationID) const;
  void setMembersStatus(const std::string& conversationID, int status);

  // The original of a file (version 0: every version) and how it is answered.
  void setOriginal(const std::string& fileID, std::string bytes, int status = 200);
  // Originals are answered only after this long.
  void delayOriginals(std::chrono::milliseconds delay);
  // Every download request target, in order.
  std::vector<std::string> downloads() const;

  // The page answered for GET /v1/conversations/{id}/messages, and the
  // query strings that asked for it.
  void setMessagePage(const std::string& conversationID, const json::Value& page);
  std::vector<std::string> messageQueries() const;

  // The status of the next `times` presence answers (200 afterwards).
  void failPresence(int status, int times);

  // Requests for the path (query left out) so far.
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  Reply events(const ReceivedRequest& r);
  Reply route(const ReceivedRequest& r);

  TestServer server_;
  mutable std::mutex mu_;
  std::vector<json::Value> events_;
  std::optional<std::pair<int, std::string>> eventsOnce_;
  std::vector<int64_t> acks_;
  int presenceStatus_ = 200;
  int presenceFailures_ = 0;
  std::map<std::string, int> membersStatus_;
  std::map<std::string, int> membersRequests_;
  std::map<std::string, std::pair<int, std::string>> originals_;
  std::vector<std::string> downloads_;
  std::chrono::milliseconds originalDelay_{0};
  std::map<std::string, json::Value> pages_;
  std::vector<std::string> messageQueries_;
};

// An event as the service sends it.
json::Value eventJSON(int64_t id, const std::string& type, const std::string& conversationID,
                      const json::Value& data);
// A message of kind "image" referring to the file.
json::Value imageMessage(const std::string& conversationID, int64_t seq, const std::string& fileID,
                         int64_t fileVersion = 0);
json::Value textMessage(const std::string& conversationID, int64_t seq, const std::string& text);

// The IDs of the events, in their order.
std::vector<int64_t> eventIDs(const std::vector<Event>& events);

// Writes the event file into the inbox of profileDir as collection would.
void storeEvent(const std::string& profileDir, const json::Value& event);
// Writes an archive record and, for a path record, the image file, so the
// key of (fileID, version) counts as archived (or unavailable).
void archiveFixture(const std::string& profileDir, const std::string& fileID, int64_t version,
                    bool unavailable = false);

}  // namespace aq::testing
