#include "client/core/inbox.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "client/base/encoding.h"
#include "client/bridges/coded_error.h"
#include "client/core/image_archive.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrInboxIntegrity{"inbox integrity error"};
const ErrorIdentity kErrEventPageOrder{
    "server event page is not strictly ordered; nothing acknowledged"};
const ErrorIdentity kErrInvalidEventID{"invalid event ID"};

const json::FieldTable<Event>& Event::jsonFields() {
  static const json::FieldTable<Event> table{
      json::field("id", &Event::ID),
      json::field("type", &Event::Type),
      json::field("conversation_id", &Event::ConversationID, json::Omit::Empty),
      json::field("data", &Event::Data),
      json::field("created_at", &Event::CreatedAt),
  };
  return table;
}

const json::FieldTable<EventPage>& EventPage::jsonFields() {
  static const json::FieldTable<EventPage> table{
      json::field("items", &EventPage::Items),
      json::field("next_cursor", &EventPage::NextCursor),
  };
  return table;
}

namespace {

// No event can be larger than the answer it came in.
constexpr std::size_t kEventFileLimit = 32u << 20;

struct CachedEvent {
  platform::EntryInfo info;
  std::shared_ptr<const Event> event;
};

// One cache per process, for one profile directory at a time; the mutex
// guards it and every inbox read.
struct ReadCache {
  std::mutex mu;
  std::string profileDir;
  std::map<std::string, CachedEvent> entries;
};

ReadCache& readCache() {
  static ReadCache cache;
  return cache;
}

std::string inboxDir(const std::string& profileDir) {
  return platform::joinPath(profileDir, kInboxDirName);
}

Error configurationInvalid(const Error& err) {
  return bridges::bridgeCodedError(bridges::kCodeConfigurationInvalid, err);
}

Result<NamedLock> profileLock(const std::string& profileDir) {
  return lockNamed(profileDir, kProfileLock, false);
}

Result<std::vector<Event>> collectLocked(const Client& client, const std::string& profileDir) {
  auto stored = readInbox(profileDir);
  if (!stored.ok()) return configurationInvalid(stored.error());
  std::vector<Event> events = std::move(stored).value();
  int64_t cursor = events.empty() ? 0 : events.back().ID;

  EventPage page;
  AQ_TRY(client.jsonInto("GET",
                         "/v1/events?cursor=" + std::to_string(cursor) +
                             "&limit=" + std::to_string(kEventPageLimit),
                         nullptr, page));

  // The whole page is checked before anything of it is stored, so a refused
  // page leaves the inbox as it was.
  int64_t last = cursor;
  for (const Event& e : page.Items) {
    if (e.ID <= cursor) continue;
    if (e.ID <= last) return configurationInvalid(Error::fixed(kErrEventPageOrder));
    last = e.ID;
  }

  const std::string dir = inboxDir(profileDir);
  AQ_TRY(platform::createDirectories(dir, 0700));
  int64_t running = cursor;
  for (Event& e : page.Items) {
    if (e.ID <= running) continue;
    if (e.ID < 1) return configurationInvalid(Error::fixed(kErrInvalidEventID));
    AQ_TRY(saveJSON(platform::joinPath(dir, inboxFileName(e.ID)), e));
    running = e.ID;
    events.push_back(std::move(e));
  }
  return events;
}

// Conversations named by a deletion event anywhere in the inbox.
std::set<std::string> deletedConversations(const std::vector<Event>& events) {
  std::set<std::string> out;
  for (const Event& e : events) {
    if (e.Type != "conversation.deleted" || !e.Data.isObject()) continue;
    const json::Value* id = e.Data.find("id");
    if (id != nullptr && id->isString()) out.insert(id->asString());
  }
  return out;
}

}  // namespace

std::string inboxFileName(int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020lld.json", static_cast<long long>(id));
  return buf;
}

Result<std::vector<Event>> readInbox(const std::string& profileDir) {
  ReadCache& cache = readCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.profileDir != profileDir) {
    cache.entries.clear();
    cache.profileDir = profileDir;
  }

  const std::string dir = inboxDir(profileDir);
  auto listed = platform::listDirectory(dir);
  if (!listed.ok()) {
    if (!platform::isNotFound(listed.error())) return listed.error();
    cache.entries.clear();
    return std::vector<Event>{};
  }

  std::map<std::string, CachedEvent> fresh;
  std::vector<Event> events;
  events.reserve(listed->size());
  for (std::string& name : *listed) {
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    const std::string path = platform::joinPath(dir, name);
    AQ_ASSIGN(platform::EntryInfo info, platform::entryInfo(path));
    if (info.type != platform::FileType::Regular) return Error::fixed(kErrInboxIntegrity);

    auto hit = cache.entries.find(name);
    if (hit != cache.entries.end() && hit->second.info == info) {
      events.push_back(*hit->second.event);
      fresh.emplace(std::move(name), hit->second);
      continue;
    }
    platform::ReadOptions opts;
    opts.maxBytes = kEventFileLimit;
    opts.regularOnly = true;
    AQ_ASSIGN(std::string text, platform::readFile(path, opts));
    Event e;
    AQ_TRY(json::decode(text, e, json::kLenient));
    if (name != inboxFileName(e.ID)) return Error::fixed(kErrInboxIntegrity);
    events.push_back(e);
    fresh.emplace(std::move(name), CachedEvent{info, std::make_shared<const Event>(std::move(e))});
  }
  // Only a complete listing replaces the cache: a failed read leaves the
  // previous one in place, and entries of files that went drop out here.
  cache.entries = std::move(fresh);

  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.ID < b.ID; });
  return events;
}

Result<std::vector<Event>> collectEvents(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
  return collectLocked(client, profileDir);
}

Status acknowledgeInbox(const Client& client, const std::string& profileDir,
                        const std::vector<Event>& events) {
  int64_t cursor = 0;
  for (const Event& e : events) {
    if (!inboxImageComplete(profileDir, e)) break;
    cursor = e.ID;
  }
  if (cursor < 1) return Status::success();
  json::Value body = json::Value::object();
  body.set("cursor", static_cast<long long>(cursor));
  return client.json("POST", "/v1/events/ack", &body, nullptr);
}

Status receiveEvents(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(std::vector<Event> events, collectEvents(client, profileDir));
  Status archived = archiveInboxImages(client, profileDir, events);
  // A run elsewhere settles the originals in its own time; the
  // acknowledgement then simply stops at the first one still missing.
  if (!archived.ok() && !archived.error().is(kErrImageArchiveRunning)) return archived;
  return acknowledgeInbox(client, profileDir, events);
}

Status receiveEventRecords(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(std::vector<Event> events, collectEvents(client, profileDir));
  return acknowledgeInbox(client, profileDir, events);
}

Result<BufferedEvents> bufferedEvents(const Client& client, const std::string& profileDir,
                                      int64_t after, int limit) {
  std::vector<Event> events;
  {
    AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
    AQ_ASSIGN(events, readInbox(profileDir));
  }

  const std::set<std::string> deleted = deletedConversations(events);
  std::map<std::string, bool> accessible;  // asked once per conversation and call
  BufferedEvents out;
  out.nextCursor = after;
  for (const Event& e : events) {
    if (e.ID <= after) continue;
    if (!inboxImageComplete(profileDir, e)) break;
    out.nextCursor = e.ID;
    if (!e.ConversationID.empty()) {
      if (deleted.count(e.ConversationID) != 0) continue;
      auto known = accessible.find(e.ConversationID);
      if (known == accessible.end()) {
        Status st = client.json(
            "GET", "/v1/conversations/" + escapePathSegment(e.ConversationID) + "/members",
            nullptr, nullptr);
        bool ok = st.ok();
        if (!ok) {
          const Error* api = st.error().find(Error::Kind::Api);
          if (api == nullptr || (api->apiStatus() != 403 && api->apiStatus() != 404)) {
            return st.error();
          }
        }
        known = accessible.emplace(e.ConversationID, ok).first;
      }
      if (!known->second) continue;
    }
    out.events.push_back(withInboxImage(profileDir, e));
    if (static_cast<int64_t>(out.events.size()) >= limit) break;
  }
  return out;
}

Result<BufferedEvents> fetchEvents(const Client& client, const std::string& profileDir,
                                   int64_t after, int limit) {
  AQ_TRY(receiveEvents(client, profileDir));
  return bufferedEvents(client, profileDir, after, limit);
}

}  // namespace aq
