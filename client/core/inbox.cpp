#include "client/core/inbox.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/base/encoding.h"
#include "client/base/failure_codes.h"
#include "client/base/mutex.h"
#include "client/core/image_archive.h"
#include "client/core/inbox_index.h"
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
  Mutex mu;
  std::string profileDir AQ_GUARDED_BY(mu);
  std::unordered_map<std::string, CachedEvent> entries AQ_GUARDED_BY(mu);
  uint64_t reads AQ_GUARDED_BY(mu) = 0;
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

// Sent on every pass, also when the cursor has not moved; nothing for none.
Status postAcknowledgement(const Client& client, int64_t cursor) {
  if (cursor < 1) return Status::success();
  json::Value body = json::Value::object();
  body.set("cursor", static_cast<long long>(cursor));
  return client.json("POST", "/v1/events/ack", &body, nullptr);
}

// One pass's collection: the page after the last stored event, checked
// whole, then at most a page's worth of its new events stored, each file
// before the index that describes it.
Result<InboxView> collectLocked(const Client& client, const std::string& profileDir) {
  auto loaded = loadInboxView(profileDir);
  if (!loaded.ok()) return configurationInvalid(loaded.error());
  InboxView view = std::move(loaded).value();
  const int64_t cursor = view.last();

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
  if (!platform::isRealDirectory(dir)) return configurationInvalid(Error::fixed(kNotRealDirectory));
  // A service that answers more than it was asked for gets only what was
  // asked for stored; the rest comes again after the cursor of those kept.
  int kept = 0;
  int64_t running = cursor;
  for (Event& e : page.Items) {
    if (e.ID <= running) continue;
    if (kept == kEventPageLimit) break;
    if (e.ID < 1) return configurationInvalid(Error::fixed(kErrInvalidEventID));
    AQ_TRY(saveJSON(platform::joinPath(dir, inboxFileName(e.ID)), e));
    running = e.ID;
    ++kept;
    if (Status added = addToInboxView(view, profileDir, e); !added.ok()) {
      return configurationInvalid(added.error());
    }
  }
  // The index is only a cache: a failed write costs the next pass a read of
  // these files, nothing more.
  (void)saveInboxView(profileDir, view);
  return view;
}

Result<InboxView> collectShared(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
  return collectLocked(client, profileDir);
}

Result<InboxView> lockedView(const std::string& profileDir) {
  AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
  return loadInboxView(profileDir);
}

// The stored events still waiting on an original, for the archive.
Result<std::vector<Event>> pendingEvents(const std::string& profileDir, const InboxView& view) {
  std::vector<Event> events;
  for (int64_t id : view.pending) {
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, id));
    events.push_back(std::move(e));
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
  return postAcknowledgement(client, cursor);
}

// Only the pending events can hold the acknowledgement back: every other
// stored event was complete when the index last looked.
Status acknowledgeView(const Client& client, const std::string& profileDir, const InboxView& view) {
  int64_t cursor = view.last();
  for (int64_t id : view.pending) {
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, id));
    if (inboxImageComplete(profileDir, e)) continue;
    auto at = std::lower_bound(view.ids.begin(), view.ids.end(), id);
    cursor = at == view.ids.begin() ? 0 : *(at - 1);
    break;
  }
  return postAcknowledgement(client, cursor);
}

Status archiveView(const Client& client, const std::string& profileDir, const InboxView& view) {
  AQ_ASSIGN(std::vector<Event> pending, pendingEvents(profileDir, view));
  return archiveInboxImages(client, profileDir, pending);
}

Status receiveView(const Client& client, const std::string& profileDir, const InboxView& view) {
  Status archived = archiveView(client, profileDir, view);
  // A run elsewhere settles the originals in its own time; the
  // acknowledgement then simply stops at the first one still missing.
  if (!archived.ok() && !archived.error().is(kErrImageArchiveRunning)) return archived;
  return acknowledgeView(client, profileDir, view);
}

// Conversation access is asked this many at a time: a page of events spread
// over many conversations would otherwise wait for one answer after another.
constexpr std::size_t kAccessChecksAtOnce = 6;

// Whether the agent may still see each conversation (403 and 404 say no;
// any other failure ends the walk with the first one in walk order).
Status checkAccess(const Client& client, const std::vector<std::string>& ids,
                   std::map<std::string, bool>& known) {
  std::vector<Status> results(ids.size(), Status::success());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) {
      results[i] = client.json("GET", "/v1/conversations/" + escapePathSegment(ids[i]) + "/members",
                               nullptr, nullptr);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t n = 1; n < std::min(ids.size(), kAccessChecksAtOnce); ++n) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Status& st = results[i];
    if (!st.ok()) {
      const Error* api = st.error().find(Error::Kind::Api);
      if (api == nullptr || (api->apiStatus() != 403 && api->apiStatus() != 404)) return st.error();
    }
    known.emplace(ids[i], st.ok());
  }
  return Status::success();
}

// The walk reads only the events it consumes: the index already knows the
// deleted conversations and which events may still wait on an original. It
// goes in batches no longer than the room left on the page, so every event
// of a batch is consumed and every conversation asked about is one the walk
// meets: the same questions as one event at a time, only asked together.
Result<BufferedEvents> bufferedFromView(const Client& client, const std::string& profileDir,
                                        const InboxView& view, int64_t after, int limit) {
  std::map<std::string, bool> accessible;  // asked once per conversation and call
  BufferedEvents out;
  out.nextCursor = after;
  auto it = std::upper_bound(view.ids.begin(), view.ids.end(), after);
  bool blocked = false;
  while (!blocked && it != view.ids.end() && static_cast<int64_t>(out.events.size()) < limit) {
    std::vector<Event> batch;
    const auto room = static_cast<std::size_t>(limit) - out.events.size();
    for (; batch.size() < room && it != view.ids.end(); ++it) {
      AQ_ASSIGN(Event e, readStoredEvent(profileDir, *it));
      if (view.isPending(e.ID) && !inboxImageComplete(profileDir, e)) {
        blocked = true;
        break;
      }
      batch.push_back(std::move(e));
    }
    std::vector<std::string> ask;
    for (const Event& e : batch) {
      const std::string& c = e.ConversationID;
      if (c.empty() || view.deleted.count(c) != 0 || accessible.count(c) != 0) continue;
      if (std::find(ask.begin(), ask.end(), c) == ask.end()) ask.push_back(c);
    }
    AQ_TRY(checkAccess(client, ask, accessible));
    for (const Event& e : batch) {
      out.nextCursor = e.ID;
      if (!e.ConversationID.empty()) {
        if (view.deleted.count(e.ConversationID) != 0 || !accessible.at(e.ConversationID)) continue;
      }
      out.events.push_back(withInboxImage(profileDir, e));
    }
  }
  return out;
}

std::vector<Event> copied(const InboxEvents& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(*e);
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
  MutexLock lock(cache.mu);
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
  AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
  AQ_TRY(collectLocked(client, profileDir));
  auto events = readInboxEvents(profileDir);
  if (!events.ok()) return configurationInvalid(events.error());
  return copied(*events);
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
  AQ_ASSIGN(InboxView view, collectShared(client, profileDir));
  return receiveView(client, profileDir, view);
}

Status receiveEventRecords(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(InboxView view, collectShared(client, profileDir));
  return acknowledgeView(client, profileDir, view);
}

Result<BufferedEvents> bufferedEvents(const Client& client, const std::string& profileDir,
                                      int64_t after, int limit) {
  AQ_ASSIGN(InboxView view, lockedView(profileDir));
  return bufferedFromView(client, profileDir, view, after, limit);
}

Result<BufferedEvents> fetchEvents(const Client& client, const std::string& profileDir,
                                   int64_t after, int limit) {
  // The walk goes on from the view the pass collected into: what arrives
  // meanwhile is the next pass's.
  AQ_ASSIGN(InboxView view, collectShared(client, profileDir));
  AQ_TRY(receiveView(client, profileDir, view));
  return bufferedFromView(client, profileDir, view, after, limit);
}

Status archivePendingInboxImages(const Client& client, const std::string& profileDir) {
  std::vector<Event> events;
  {
    // Downloads never run under the profile lock: collection must not wait
    // for them.
    AQ_ASSIGN(NamedLock lock, profileLock(profileDir));
    auto view = loadInboxView(profileDir);
    if (!view.ok()) return configurationInvalid(view.error());
    auto pending = pendingEvents(profileDir, *view);
    if (!pending.ok()) return configurationInvalid(pending.error());
    events = std::move(pending).value();
  }
  return archiveInboxImages(client, profileDir, events);
}

}  // namespace aq
