#include "client/core/inbox.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "client/base/encoding.h"
#include "client/base/failure_codes.h"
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
  uint64_t seen = 0;  // the last read that listed it
};

// One cache per process, for one profile directory at a time; the mutex
// guards it and every inbox read.
struct ReadCache {
  std::mutex mu;
  std::string profileDir;
  std::unordered_map<std::string, CachedEvent> entries;
  uint64_t reads = 0;
};

ReadCache& readCache() {
  // Never destroyed: it lives as long as the process, and tearing down a
  // large inbox's worth of events at exit would only cost time.
  static ReadCache* cache = new ReadCache;
  return *cache;
}

std::string inboxDir(const std::string& profileDir) {
  return platform::joinPath(profileDir, kInboxDirName);
}

Error configurationInvalid(const Error& err) {
  return Error::coded(kCodeConfigurationInvalid, err);
}

Result<NamedLock> profileLock(const std::string& profileDir) {
  return lockNamed(profileDir, kProfileLock, false);
}

Result<InboxEvents> collectLocked(const Client& client, const std::string& profileDir) {
  auto stored = readInboxEvents(profileDir);
  if (!stored.ok()) return configurationInvalid(stored.error());
  InboxEvents events = std::move(stored).value();
  int64_t cursor = events.empty() ? 0 : events.back()->ID;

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
    events.push_back(std::make_shared<const Event>(std::move(e)));
  }
  return events;
}

template <class List>
Status acknowledgeList(const Client& client, const std::string& profileDir, const List& events) {
  int64_t cursor = 0;
  for (const auto& e : events) {
    if (!inboxImageComplete(profileDir, eventOf(e))) break;
    cursor = eventOf(e).ID;
  }
  if (cursor < 1) return Status::success();
  json::Value body = json::Value::object();
  body.set("cursor", static_cast<long long>(cursor));
  return client.json("POST", "/v1/events/ack", &body, nullptr);
}

Result<InboxEvents> collectShared(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
  return collectLocked(client, profileDir);
}

std::vector<Event> copied(const InboxEvents& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(*e);
  return out;
}

// Conversations named by a deletion event anywhere in the inbox.
std::set<std::string> deletedConversations(const InboxEvents& events) {
  std::set<std::string> out;
  for (const auto& p : events) {
    const Event& e = *p;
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

Result<InboxEvents> readInboxEvents(const std::string& profileDir) {
  ReadCache& cache = readCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.profileDir != profileDir) {
    cache.entries.clear();
    cache.profileDir = profileDir;
  }

  auto opened = platform::OpenDirectory::open(inboxDir(profileDir));
  if (!opened.ok()) {
    if (!platform::isNotFound(opened.error())) return opened.error();
    cache.entries.clear();
    return InboxEvents{};
  }
  const platform::OpenDirectory& dir = *opened;
  AQ_ASSIGN(std::vector<std::string> listed, dir.names());

  // The cache is brought up to date in place, which costs far less than a
  // new one per read: entries still listed are marked with this read's
  // number, new ones wait aside, and only a listing that was read whole
  // adds them and drops the entries of files that went. A failed read
  // leaves the cache as it was (marks aside).
  const uint64_t read = ++cache.reads;
  std::vector<std::pair<std::string, CachedEvent>> added;
  InboxEvents events;
  events.reserve(listed.size());
  for (std::string& name : listed) {
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    auto hit = cache.entries.find(name);
    if (hit != cache.entries.end()) {
      AQ_ASSIGN(platform::EntryInfo info, dir.info(name));
      if (info.type != platform::FileType::Regular) return Error::fixed(kErrInboxIntegrity);
      if (hit->second.info == info) {
        hit->second.seen = read;
        events.push_back(hit->second.event);
        continue;
      }
    }
    // A file not met before (or changed) is examined through the file it
    // opens as: the open refuses a link and the file's own information says
    // whether it is a regular one, so one look serves the check and the
    // cache alike.
    platform::EntryInfo info;
    auto text = dir.readRegular(name, kEventFileLimit, &info);
    if (!text.ok()) {
      if (text.error().is(platform::kNotRegularFile)) return Error::fixed(kErrInboxIntegrity);
      return text.error();
    }
    Event e;
    AQ_TRY(json::decode(*text, e, json::kLenient));
    if (name != inboxFileName(e.ID)) return Error::fixed(kErrInboxIntegrity);
    auto shared = std::make_shared<const Event>(std::move(e));
    events.push_back(shared);
    added.emplace_back(std::move(name), CachedEvent{info, std::move(shared), read});
  }
  for (auto& [name, entry] : added) cache.entries.insert_or_assign(std::move(name), std::move(entry));
  if (cache.entries.size() != events.size()) {
    std::erase_if(cache.entries, [read](const auto& kv) { return kv.second.seen != read; });
  }

  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a->ID < b->ID; });
  return events;
}

Result<std::vector<Event>> readInbox(const std::string& profileDir) {
  AQ_ASSIGN(InboxEvents events, readInboxEvents(profileDir));
  return copied(events);
}

Result<std::vector<Event>> collectEvents(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(InboxEvents events, collectShared(client, profileDir));
  return copied(events);
}

Status acknowledgeInbox(const Client& client, const std::string& profileDir,
                        const std::vector<Event>& events) {
  return acknowledgeList(client, profileDir, events);
}

Status acknowledgeInbox(const Client& client, const std::string& profileDir,
                        const InboxEvents& events) {
  return acknowledgeList(client, profileDir, events);
}

Status receiveEvents(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(InboxEvents events, collectShared(client, profileDir));
  Status archived = archiveInboxImages(client, profileDir, events);
  // A run elsewhere settles the originals in its own time; the
  // acknowledgement then simply stops at the first one still missing.
  if (!archived.ok() && !archived.error().is(kErrImageArchiveRunning)) return archived;
  return acknowledgeInbox(client, profileDir, events);
}

Status receiveEventRecords(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(InboxEvents events, collectShared(client, profileDir));
  return acknowledgeInbox(client, profileDir, events);
}

Result<BufferedEvents> bufferedEvents(const Client& client, const std::string& profileDir,
                                      int64_t after, int limit) {
  InboxEvents events;
  {
    AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
    AQ_ASSIGN(events, readInboxEvents(profileDir));
  }

  const std::set<std::string> deleted = deletedConversations(events);
  std::map<std::string, bool> accessible;  // asked once per conversation and call
  BufferedEvents out;
  out.nextCursor = after;
  for (const auto& p : events) {
    const Event& e = *p;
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
