// The inbox index: what a pass needs to know about the stored events without
// reading every one of them (which events are stored, which conversations a
// stored deletion names, which events still wait on an image original, each
// conversation's sequence numbers), kept in one small file beside the inbox
// directory, with each conversation's sequence numbers in a part of their
// own, so that a message window reads its conversation's part alone.
//
// The event files stay the record; the index is only a cache of them. It is
// written atomically after the files it describes, and every load checks it
// against the directory listing (listed anew unless the directory has stood
// unchanged since the listing the index was written from): events it does
// not describe yet are read and added, and an index that is missing,
// damaged or describes a file that went is rebuilt from the files. So a crash between an event file and the
// index, a hand-deleted file or an older build that wrote files without an
// index can never lose or repeat an event. The index names each part with a
// fingerprint of its content and parts are written before the index, so a
// part that is not the one the index names (a crash between the two, a part
// lost or damaged) is noticed when it is read, and every part is then built
// again from the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/error.h"
#include "client/core/inbox.h"

namespace aq {

// The index file, in the profile directory beside the inbox directory, so
// that the inbox holds nothing but the events.
inline constexpr const char* kInboxIndexName = "inbox-index.json";
// The directory of the conversations' parts, beside it.
inline constexpr const char* kInboxIndexPartsName = "inbox-index";

// The stored events as the index describes them, checked against the listing.
struct InboxView {
  std::vector<int64_t> ids;  // every stored event, ascending
  std::set<std::string> deleted;  // conversations named by a stored deletion event
  // Stored events whose image originals were not all settled when last
  // looked at, ascending; every other stored event was complete then.
  std::vector<int64_t> pending;
  // Per conversation with messages a message window may show, the
  // fingerprint of its part, which holds "SEQ:ID," for each of them in ID
  // order.
  std::map<std::string, uint64_t> parts;
  // The parts read or changed so far, by conversation; the others are read
  // when needed (see conversationMessages).
  std::map<std::string, std::string> messages;
  std::set<std::string> unsaved;  // parts changed since they were read
  uint64_t digest = 0;   // of ids, see inboxIDDigest
  // The inbox directory as it was when ids were listed from it; empty when
  // it had changed too recently to be told from a later change.
  std::string listing;
  bool changed = false;  // differs from the index on disk

  int64_t last() const { return ids.empty() ? 0 : ids.back(); }
  bool isPending(int64_t id) const;
};

// The order-free fingerprint of a set of IDs: the sum of a mix of each.
uint64_t inboxIDDigest(int64_t id);

// The inbox described by its index, the index brought up to date first
// (and written back when it changed). A missing inbox is an empty view.
// Fails with kErrInboxIntegrity as a read of the whole inbox would.
// The listing itself is skipped while the inbox directory is as it was when
// the index was written from one, and has been so for at least `settled`.
inline constexpr std::chrono::nanoseconds kInboxSettled = std::chrono::seconds(1);
Result<InboxView> loadInboxView(const std::string& profileDir);
Result<InboxView> loadInboxView(const std::string& profileDir, std::chrono::nanoseconds settled);

// Adds an event just stored (its ID above every ID of the view). Fails only
// when its conversation's part had to be built again and a stored event could
// not be read.
Status addToInboxView(InboxView& view, const std::string& profileDir, const Event& event);

// Drops the pending events whose originals are now all settled.
Status settleInboxView(InboxView& view, const std::string& profileDir);

// Writes the index when the view differs from it, the changed parts first.
Status saveInboxView(const std::string& profileDir, InboxView& view);

// One stored event, checked as a read of the whole inbox checks it.
Result<Event> readStoredEvent(const std::string& profileDir, int64_t id);

// A conversation's messages in the view as (seq, event ID), ascending by seq,
// each seq once with the latest event that carries it. Reads the
// conversation's part when the view has not read it yet.
Result<std::vector<std::pair<int64_t, int64_t>>> conversationMessages(InboxView& view,
                                                                      const std::string& profileDir,
                                                                      const std::string& conversationID);

}  // namespace aq
