// The event inbox: the durable local copy of the service's event stream for
// one profile, one file per event under "inbox" in the profile directory.
//
// Two promises hold. An event is acknowledged to the service only once it is
// on disk, and never past an event whose image originals are neither archived
// nor known to be unavailable. A consumer is never handed such an event
// either: the walk stops before it until the image archive has settled it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"

namespace aq {

// "inbox integrity error": an entry ending in ".json" that is not a regular
// file, or a file whose name is not the formatted ID of the event it holds.
extern const ErrorIdentity kErrInboxIntegrity;
// "server event page is not strictly ordered; nothing acknowledged"
extern const ErrorIdentity kErrEventPageOrder;
// "invalid event ID"
extern const ErrorIdentity kErrInvalidEventID;

inline constexpr const char* kInboxDirName = "inbox";
// One page per pass, always asked for with this limit.
inline constexpr int kEventPageLimit = 100;

// One service event.
struct Event {
  int64_t ID = 0;
  std::string Type;
  std::string ConversationID;  // omitted from JSON when empty
  // The payload as the service sent it; numbers keep their written text.
  json::Value Data;
  std::string CreatedAt;  // as the service sent it

  static const json::FieldTable<Event>& jsonFields();
};

// The service's answer to an event request and the result of the events
// operation. Items is always a list, never null.
struct EventPage {
  std::vector<Event> Items;
  int64_t NextCursor = 0;

  static const json::FieldTable<EventPage>& jsonFields();
};

// The inbox as shared, read-only events: what the read cache hands out
// without copying them.
using InboxEvents = std::vector<std::shared_ptr<const Event>>;

// The event of either kind of list.
inline const Event& eventOf(const Event& e) { return e; }
inline const Event& eventOf(const std::shared_ptr<const Event>& e) { return *e; }

// "%020d.json" of the ID, so that name order is ID order.
std::string inboxFileName(int64_t id);

// The whole inbox in ascending ID order; a missing directory is an empty
// inbox. Unchanged files come from a per-process cache.
Result<std::vector<Event>> readInbox(const std::string& profileDir);
Result<InboxEvents> readInboxEvents(const std::string& profileDir);

// One pass under the profile lock: fetches the page after the last stored
// event and stores its new events, at most kEventPageLimit of them however
// many the page holds. Returns the whole inbox after the pass.
// Read failures and refused pages come back as coded errors
// ("configuration_invalid").
Result<std::vector<Event>> collectEvents(const Client& client, const std::string& profileDir);

// Acknowledges up to the last event before the first incomplete one of
// `events` (the whole inbox, as collectEvents returns it); sends nothing when
// that is no event at all.
Status acknowledgeInbox(const Client& client, const std::string& profileDir,
                        const std::vector<Event>& events);
Status acknowledgeInbox(const Client& client, const std::string& profileDir,
                        const InboxEvents& events);

// collectEvents, archiving the images of the inbox, then acknowledgeInbox.
// An image archive already running elsewhere is no failure.
Status receiveEvents(const Client& client, const std::string& profileDir);
// collectEvents then acknowledgeInbox, leaving the images to another loop.
Status receiveEventRecords(const Client& client, const std::string& profileDir);
// Archives the originals of the stored events that still wait on one, found
// under the profile lock (which downloads never hold). kErrImageArchiveRunning
// when another run holds the archive lock.
Status archivePendingInboxImages(const Client& client, const std::string& profileDir);

struct BufferedEvents {
  std::vector<Event> events;
  int64_t nextCursor = 0;
};

// The due events with an ID above `after`, at most `limit` of them (annotated
// with their archived originals), and the cursor past everything consumed.
// Events of deleted or inaccessible conversations are consumed but not
// returned; the walk stops before the first event whose originals are
// pending.
Result<BufferedEvents> bufferedEvents(const Client& client, const std::string& profileDir,
                                      int64_t after, int limit);

// receiveEvents, then bufferedEvents.
Result<BufferedEvents> fetchEvents(const Client& client, const std::string& profileDir,
                                   int64_t after, int limit);

}  // namespace aq
