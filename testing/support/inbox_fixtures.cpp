/*
 * Answers event, acknowledgement, presence, member, message page and file requests from scripted
 * state, and records what was asked so that tests can check it. Tests change the state while
 * handlers may be running, so both sides lock mu_ around it. Fixed paths have handlers of their
 * own; paths with an id inside go through the "/v1/" prefix to route(). The free functions build
 * matching event and message JSON, or write inbox and archive files straight to a profile
 * directory without the service.
 */
#include "testing/support/inbox_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/transfer_fixtures.h"

namespace aq::testing {

namespace {

// A missing or non-integer id reads as 0, and events() does not serve such an event because its
// cursor is at least 0.
int64_t idOf(const json::Value& event) {
  const json::Value* id = event.find("id");
  return id != nullptr ? id->asInt64().value_or(0) : 0;
}

// The first match wins; an absent key and an empty value look the same to the caller.
std::string queryValue(const std::string& query, const std::string& key) {
  for (const auto& [k, v] : parseQuery(query)) {
    if (k == key) return v;
  }
  return "";
}

Reply errorReply(int status, const std::string& code) {
  return Reply::json(status, R"({"error":{"code":")" + code + R"("}})");
}

}  // namespace

FakeEventService::FakeEventService() {
  server_.on("GET", "/v1/events", [this](const ReceivedRequest& r) { return events(r); });
  server_.on("POST", "/v1/events/ack", [this](const ReceivedRequest& r) {
    auto body = json::parse(r.body);
    std::lock_guard<std::mutex> lock(mu_);
    const json::Value* cursor = body.ok() ? body->find("cursor") : nullptr;
    // A body that does not parse or has no integer cursor is recorded as -1 and still answered
    // with 200, so the mistake shows up in acks().
    acks_.push_back(cursor != nullptr ? cursor->asInt64().value_or(-1) : -1);
    return Reply::json(200, R"({"ok":true})");
  });
  server_.on("POST", "/v1/presence", [this](const ReceivedRequest&) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts down per request: after failPresence(503, 2) two answers are 503 and the third is
    // 200.
    if (presenceFailures_ > 0) {
      --presenceFailures_;
      return errorReply(presenceStatus_, "unavailable");
    }
    return Reply::json(200, R"({"ok":true})");
  });
  server_.onPrefix("/v1/", [this](const ReceivedRequest& r) { return route(r); });
}

// Handlers use the members: none may still run when they go.
FakeEventService::~FakeEventService() { server_.stop(); }

Client FakeEventService::client() const { return agentClient(server_.url()); }

void FakeEventService::addEvent(const json::Value& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

void FakeEventService::addMessageEvent(int64_t id, const std::string& conversationID,
                                       const json::Value& message) {
  addEvent(eventJSON(id, "message.created", conversationID, message));
}

// Holds a single answer, not a queue: a second call before the next events request replaces the
// first.
void FakeEventService::answerEventsOnce(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  eventsOnce_ = {status, body};
}

void FakeEventService::failPresence(int status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  presenceStatus_ = status;
  presenceFailures_ = times;
}

std::vector<int64_t> FakeEventService::acks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acks_;
}

// Uses find because operator[] would insert an entry, which a const method cannot do; a
// conversation not asked about counts 0.
int FakeEventService::membersRequests(const std::string& conversationID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = membersRequests_.find(conversationID);
  return it == membersRequests_.end() ? 0 : it->second;
}

void FakeEventService::setMembersStatus(const std::string& conversationID, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  membersStatus_[conversationID] = status;
}

void FakeEventService::setOriginal(const std::string& fileID, std::string bytes, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  originals_[fileID] = {status, std::move(bytes)};
}

void FakeEventService::delayOriginals(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  originalDelay_ = delay;
}

std::vector<std::string> FakeEventService::downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}

void FakeEventService::setMessagePage(const std::string& conversationID, const json::Value& page) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_[conversationID] = page;
}

std::vector<std::string> FakeEventService::messageQueries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messageQueries_;
}

// Reads the server's own request record, so refused requests count too and mu_ is not needed.
std::size_t FakeEventService::count(const std::string& method, const std::string& path) const {
  auto all = server_.requests();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const ReceivedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

Reply FakeEventService::events(const ReceivedRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  // The scripted answer goes out before the query is read and leaves events_ untouched, so the
  // following request gets the events as usual.
  if (eventsOnce_) {
    auto [status, body] = *eventsOnce_;
    eventsOnce_.reset();
    return Reply::json(status, body);
  }
  // The leading "0" makes a missing cursor parse as 0 instead of throwing; "17" becomes "017",
  // which is still 17 in base 10.
  int64_t cursor = std::stoll("0" + queryValue(r.query, "cursor"));
  std::string limitText = queryValue(r.query, "limit");
  std::size_t limit = limitText.empty() ? 100 : static_cast<std::size_t>(std::stoll(limitText));
  json::Value items = json::Value::array();
  // Starting from the cursor lets an empty page hand the same position back. With events 1, 2 and
  // 3, cursor 1 and limit 1, the page holds event 2 and next_cursor is 2.
  int64_t next = cursor;
  for (const json::Value& e : events_) {
    // Events must be added in rising id order: the last item's id becomes the next cursor, and a
    // lower id still waiting behind it would be skipped.
    if (idOf(e) <= cursor) continue;
    if (items.size() >= limit) break;
    items.push(e);
    next = idOf(e);
  }
  json::Value page = json::Value::object();
  page.set("items", std::move(items));
  page.set("next_cursor", static_cast<long long>(next));
  return Reply::json(200, json::write(page));
}

// Patterns are tried in turn, and a known path with another method falls through to the final 404.
Reply FakeEventService::route(const ReceivedRequest& r) {
  if (auto m = matchPathPattern("/v1/conversations/{id}/members", r.path); m && r.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the status is chosen, so refused requests are included.
    membersRequests_[(*m)[0]]++;
    auto it = membersStatus_.find((*m)[0]);
    int status = it == membersStatus_.end() ? 200 : it->second;
    if (status != 200) return errorReply(status, status == 404 ? "not_found" : "failed");
    return Reply::json(200, R"({"items":[]})");
  }
  if (auto m = matchPathPattern("/v1/conversations/{id}/messages", r.path); m && r.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    // The query is only recorded; it does not select anything, and the stored page is returned
    // whole.
    messageQueries_.push_back(r.query);
    auto it = pages_.find((*m)[0]);
    if (it == pages_.end()) return errorReply(404, "not_found");
    return Reply::json(200, json::write(it->second));
  }
  if (auto m = matchPathPattern("/v1/files/{id}/content", r.path); m && r.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    downloads_.push_back(r.target);
    auto it = originals_.find((*m)[0]);
    if (it == originals_.end()) return errorReply(404, "not_found");
    // With a status other than 200 the stored bytes are ignored.
    if (it->second.first != 200) return errorReply(it->second.first, "refused");
    Reply reply;
    reply.status = 200;
    reply.headers.add("Content-Type", "application/octet-stream");
    reply.body = it->second.second;
    // The delay travels with the reply because sleeping here would hold mu_ and block the other
    // handlers and the test. Error answers are not delayed.
    reply.delay = originalDelay_;
    return reply;
  }
  return errorReply(404, "not_found");
}

// An empty conversation id leaves the member out altogether. The creation time is the same for
// each event, so only ids tell their order.
json::Value eventJSON(int64_t id, const std::string& type, const std::string& conversationID,
                      const json::Value& data) {
  json::Value e = json::Value::object();
  e.set("id", static_cast<long long>(id));
  e.set("type", type);
  if (!conversationID.empty()) e.set("conversation_id", conversationID);
  e.set("data", data);
  e.set("created_at", "2025-06-01T10:00:00Z");
  return e;
}

namespace {

// The message id comes from seq alone: seq 7 gives "m7" in whichever conversation, so ids can
// repeat between conversations.
json::Value message(const std::string& conversationID, int64_t seq, const char* kind, json::Value body) {
  json::Value m = json::Value::object();
  m.set("id", "m" + std::to_string(seq));
  m.set("conversation_id", conversationID);
  m.set("seq", static_cast<long long>(seq));
  m.set("kind", kind);
  m.set("body", std::move(body));
  return m;
}

}  // namespace

json::Value imageMessage(const std::string& conversationID, int64_t seq, const std::string& fileID,
                         int64_t fileVersion) {
  json::Value body = json::Value::object();
  body.set("file_id", fileID);
  // Version 0 means the message carries no file_version member.
  if (fileVersion != 0) body.set("file_version", static_cast<long long>(fileVersion));
  return message(conversationID, seq, "image", std::move(body));
}

json::Value textMessage(const std::string& conversationID, int64_t seq, const std::string& text) {
  json::Value body = json::Value::object();
  body.set("text", text);
  return message(conversationID, seq, "text", std::move(body));
}

std::vector<int64_t> eventIDs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const Event& e : events) out.push_back(e.ID);
  return out;
}

// A failed ASSERT leaves only this function, not the calling test, which runs on with the failure
// recorded; the macros also require the void return type.
void storeEvent(const std::string& profileDir, const json::Value& event) {
  std::string dir = platform::joinPath(profileDir, kInboxDirName);
  ASSERT_TRUE(platform::createDirectories(dir, 0700).ok());
  // The file name is derived from the event's id, so storing the same id twice targets one file.
  Status st = saveJSON(platform::joinPath(dir, inboxFileName(idOf(event))), event);
  ASSERT_TRUE(st.ok()) << st.error().message();
}

// The record holds either "unavailable": true or the path of an image file. The image is written
// first, so a record is not saved before the file it names.
void archiveFixture(const std::string& profileDir, const std::string& fileID, int64_t version,
                    bool unavailable) {
  std::string dir = platform::joinPath(profileDir, kImageOriginalsDirName);
  ASSERT_TRUE(platform::createDirectories(dir, 0700).ok());
  std::string key = inboxImageKey(fileID, version);
  json::Value record = json::Value::object();
  if (unavailable) {
    record.set("unavailable", true);
  } else {
    std::string image = platform::joinPath(dir, key + ".image");
    writeFileOrDie(image, "image bytes of " + fileID);
    record.set("path", image);
  }
  ASSERT_TRUE(saveJSON(platform::joinPath(dir, key + ".json"), record).ok());
}

}  // namespace aq::testing
