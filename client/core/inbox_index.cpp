#include "client/core/inbox_index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "client/base/crypto.h"
#include "client/base/json_record.h"
#include "client/core/image_archive.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

namespace {

// 2: the conversations' sequence numbers moved to parts of their own.
constexpr int64_t kIndexVersion = 2;
// No event can be larger than the answer it came in.
constexpr std::size_t kEventFileLimit = 32u << 20;
// Far above what any inbox needs (about 12 bytes per message); a larger file
// is not ours and is rebuilt.
constexpr std::size_t kIndexLimit = 256u << 20;

// The index file as written.
struct inboxIndex {
  int64_t Version = 0;
  int64_t Count = 0;   // stored events described
  int64_t Last = 0;    // the highest ID described
  std::string Digest;  // of the IDs described, 16 hex digits
  std::vector<std::string> Deleted;
  std::vector<int64_t> Pending;
  // Per conversation, the fingerprint of its part (16 hex digits).
  std::map<std::string, std::string> Parts;
  // The IDs described, as ascending runs "A-B," or "A,", and the inbox
  // directory as it was when they were listed (see listingMark), which
  // lets a load skip the listing while the directory has not changed.
  std::string IDs;
  std::string Listing;

  static const json::FieldTable<inboxIndex>& jsonFields() {
    static const json::FieldTable<inboxIndex> table{
        json::field("version", &inboxIndex::Version),
        json::field("count", &inboxIndex::Count),
        json::field("last", &inboxIndex::Last),
        json::field("digest", &inboxIndex::Digest),
        json::field("deleted", &inboxIndex::Deleted),
        json::field("pending", &inboxIndex::Pending),
        json::field("parts", &inboxIndex::Parts),
        json::field("ids", &inboxIndex::IDs),
        json::field("listing", &inboxIndex::Listing, json::Omit::Empty),
    };
    return table;
  }
};

// One conversation's part as written.
struct indexPart {
  int64_t Version = 0;
  std::string ConversationID;
  std::string Messages;  // "SEQ:ID," in ID order

  static const json::FieldTable<indexPart>& jsonFields() {
    static const json::FieldTable<indexPart> table{
        json::field("version", &indexPart::Version),
        json::field("conversation_id", &indexPart::ConversationID),
        json::field("messages", &indexPart::Messages),
    };
    return table;
  }
};

std::string inboxDir(const std::string& profileDir) {
  return platform::joinPath(profileDir, kInboxDirName);
}

std::string partsDir(const std::string& profileDir) {
  return platform::joinPath(profileDir, kInboxIndexPartsName);
}

// Named by a digest of the conversation ID: any ID the service chooses makes
// a short, portable file name.
std::string partPath(const std::string& profileDir, const std::string& conversationID) {
  return platform::joinPath(partsDir(profileDir), sha256Hex(conversationID).substr(0, 32) + ".json");
}

// FNV-1a: tells a part from any other content it could have had.
uint64_t partFingerprint(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The ID an event file's name gives: exactly inboxFileName's form.
std::optional<int64_t> idOfName(std::string_view name) {
  if (name.size() != 25) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 20, id);
  if (ec != std::errc() || end != name.data() + 20 || id < 0) return std::nullopt;
  return id;
}

// The stored IDs, ascending, from one listing: every entry ending in ".json"
// must be a regular file named as its event's ID is formatted.
Result<std::vector<int64_t>> listedIDs(const platform::OpenDirectory& dir) {
  std::vector<int64_t> ids;
  AQ_TRY(dir.scan([&](std::string_view name, platform::FileType type) -> Status {
    if (name.size() < 5 || !name.ends_with(".json")) return Status::success();
    std::optional<int64_t> id = idOfName(name);
    if (!id || type != platform::FileType::Regular) return Error::fixed(kErrInboxIntegrity);
    ids.push_back(*id);
    return Status::success();
  }));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string encodeIDs(const std::vector<int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    out += std::to_string(ids[i]);
    if (j > i) out += "-" + std::to_string(ids[j]);
    out += ",";
    i = j + 1;
  }
  return out;
}

// `expected`: how many the index says there are, reserved up front (within
// reason: the index may be damaged).
std::optional<std::vector<int64_t>> decodeIDs(std::string_view text, int64_t expected) {
  std::vector<int64_t> ids;
  ids.reserve(static_cast<std::size_t>(std::clamp<int64_t>(expected, 0, int64_t{1} << 24)));
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view run = text.substr(0, comma);
    std::size_t dash = run.find('-');
    int64_t from = 0;
    int64_t to = 0;
    auto a = std::from_chars(run.data(), run.data() + (dash == std::string_view::npos ? run.size() : dash), from);
    if (a.ec != std::errc()) return std::nullopt;
    to = from;
    if (dash != std::string_view::npos) {
      auto b = std::from_chars(run.data() + dash + 1, run.data() + run.size(), to);
      if (b.ec != std::errc() || b.ptr != run.data() + run.size()) return std::nullopt;
    } else if (a.ptr != run.data() + run.size()) {
      return std::nullopt;
    }
    if (to < from || from < 0 || (!ids.empty() && from <= ids.back()) || to - from > (int64_t{1} << 32)) {
      return std::nullopt;
    }
    for (int64_t id = from; id <= to; ++id) ids.push_back(id);
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// The inbox directory's identity and modification time: any entry added,
// removed or renamed changes it. Trusted only once it is older than the
// margin, so that a change within the same tick of the file system's clock
// can never pass for no change.
std::string listingMark(const platform::EntryInfo& dir) {
  return std::to_string(dir.device) + ":" + std::to_string(dir.inode) + ":" + std::to_string(dir.size) +
         ":" + std::to_string(dir.modifiedNanos);
}

std::optional<inboxIndex> readIndex(const std::string& profileDir) {
  inboxIndex index;
  // Whatever stops it being read (missing, a link, damaged) means a rebuild.
  if (!loadJSON(platform::joinPath(profileDir, kInboxIndexName), kIndexLimit, index).ok()) {
    return std::nullopt;
  }
  if (index.Version != kIndexVersion) return std::nullopt;
  return index;
}

// The view of the IDs up to index.Last when the index describes exactly
// those; nothing when it describes any other set. IDs the view takes leave
// `ids` (all of them when none is above index.Last: they are moved, not
// copied).
std::optional<InboxView> describedPart(inboxIndex& index, std::vector<int64_t>& ids) {
  InboxView view;
  auto end = std::upper_bound(ids.begin(), ids.end(), index.Last);
  for (auto it = ids.begin(); it != end; ++it) view.digest += inboxIDDigest(*it);
  if (end - ids.begin() != index.Count || hex16(view.digest) != index.Digest) {
    return std::nullopt;
  }
  if (end == ids.end()) {
    view.ids = std::move(ids);
    ids.clear();
  } else {
    view.ids.assign(ids.begin(), end);
    ids.erase(ids.begin(), end);
  }
  view.deleted.insert(index.Deleted.begin(), index.Deleted.end());
  for (int64_t id : index.Pending) {
    if (std::binary_search(view.ids.begin(), view.ids.end(), id)) view.pending.push_back(id);
  }
  std::sort(view.pending.begin(), view.pending.end());
  for (const auto& [conversation, fingerprint] : index.Parts) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(fingerprint.data(), fingerprint.data() + fingerprint.size(), v, 16);
    if (ec != std::errc() || end != fingerprint.data() + fingerprint.size()) return std::nullopt;
    view.parts.emplace(conversation, v);
  }
  return view;
}

const json::Value* member(const json::Value& obj, const char* key) {
  return obj.isObject() ? obj.find(key) : nullptr;
}

bool stringIs(const json::Value& obj, const char* key, const std::string& want) {
  const json::Value* v = member(obj, key);
  return v != nullptr && v->isString() && v->asString() == want;
}

}  // namespace

uint64_t inboxIDDigest(int64_t id) {
  // splitmix64's finaliser: neighbouring IDs land far apart.
  uint64_t z = static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool InboxView::isPending(int64_t id) const {
  return std::binary_search(pending.begin(), pending.end(), id);
}

Result<Event> readStoredEvent(const std::string& profileDir, int64_t id) {
  const std::string name = inboxFileName(id);
  platform::ReadOptions opts;
  opts.maxBytes = kEventFileLimit;
  opts.regularOnly = true;
  auto text = platform::readFile(platform::joinPath(inboxDir(profileDir), name), opts);
  if (!text.ok()) {
    if (text.error().is(platform::kNotRegularFile)) return Error::fixed(kErrInboxIntegrity);
    return text.error();
  }
  Event e;
  AQ_TRY(json::decode(*text, e, json::kLenient));
  if (e.ID != id) return Error::fixed(kErrInboxIntegrity);
  return e;
}

// The part entry a window takes from the event: a message of its
// conversation's own, with a sequence number, and never a secret one.
std::optional<std::string> partEntry(const Event& e) {
  if (e.Type != "message.created" || e.ConversationID.empty() || !e.Data.isObject()) return std::nullopt;
  if (stringIs(e.Data, "kind", "secret") || !stringIs(e.Data, "conversation_id", e.ConversationID)) {
    return std::nullopt;
  }
  int64_t seq = intArg(e.Data, "seq", 0);
  if (seq < 1) return std::nullopt;
  return std::to_string(seq) + ":" + std::to_string(e.ID) + ",";
}

// Every part built again from the stored events of the view.
Status rebuildParts(InboxView& view, const std::string& profileDir) {
  std::map<std::string, std::string> messages;
  for (int64_t id : view.ids) {
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, id));
    if (std::optional<std::string> entry = partEntry(e)) messages[e.ConversationID] += *entry;
  }
  view.parts.clear();
  view.unsaved.clear();
  for (const auto& [conversation, text] : messages) {
    view.parts[conversation] = partFingerprint(text);
    view.unsaved.insert(conversation);
  }
  view.messages = std::move(messages);
  view.changed = true;
  return Status::success();
}

// The conversation's part, read when the view has not read it yet; a part
// that is not the one the view names has every part built again.
Result<std::string*> loadPart(InboxView& view, const std::string& profileDir,
                              const std::string& conversationID) {
  if (auto held = view.messages.find(conversationID); held != view.messages.end()) return &held->second;
  auto named = view.parts.find(conversationID);
  if (named == view.parts.end()) return &view.messages[conversationID];
  indexPart part;
  bool good = loadJSON(partPath(profileDir, conversationID), kIndexLimit, part).ok() &&
              part.Version == kIndexVersion && part.ConversationID == conversationID &&
              partFingerprint(part.Messages) == named->second;
  if (good) return &(view.messages[conversationID] = std::move(part.Messages));
  AQ_TRY(rebuildParts(view, profileDir));
  return &view.messages[conversationID];
}

Status addToInboxView(InboxView& view, const std::string& profileDir, const Event& e) {
  // The part is read before the event joins the view: one built again from
  // the view's events must not hold it already.
  if (std::optional<std::string> entry = partEntry(e)) {
    AQ_ASSIGN(std::string* text, loadPart(view, profileDir, e.ConversationID));
    *text += *entry;
    view.parts[e.ConversationID] = partFingerprint(*text);
    view.unsaved.insert(e.ConversationID);
  }
  view.ids.push_back(e.ID);
  view.digest += inboxIDDigest(e.ID);
  view.changed = true;
  if (e.Type == "conversation.deleted") {
    const json::Value* id = member(e.Data, "id");
    if (id != nullptr && id->isString()) view.deleted.insert(id->asString());
  }
  if (!inboxImageRefs(e).empty() && !inboxImageComplete(profileDir, e)) view.pending.push_back(e.ID);
  return Status::success();
}

Status settleInboxView(InboxView& view, const std::string& profileDir) {
  std::vector<int64_t> still;
  for (int64_t id : view.pending) {
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, id));
    if (!inboxImageComplete(profileDir, e)) still.push_back(id);
  }
  if (still.size() != view.pending.size()) {
    view.pending = std::move(still);
    view.changed = true;
  }
  return Status::success();
}

Status saveInboxView(const std::string& profileDir, InboxView& view) {
  if (!view.changed) return Status::success();
  // The parts go first: an index is never written naming a part that is not
  // there yet.
  if (!view.unsaved.empty()) AQ_TRY(platform::createDirectories(partsDir(profileDir), 0700));
  for (const std::string& conversation : view.unsaved) {
    indexPart part;
    part.Version = kIndexVersion;
    part.ConversationID = conversation;
    part.Messages = view.messages[conversation];
    // Unflushed: a part that a crash of the machine leaves stale or torn
    // fails its fingerprint and is built again.
    AQ_TRY(saveCacheJSON(partPath(profileDir, conversation), json::toJSON(part)));
  }
  view.unsaved.clear();
  inboxIndex index;
  index.Version = kIndexVersion;
  index.Count = static_cast<int64_t>(view.ids.size());
  index.Last = view.last();
  index.Digest = hex16(view.digest);
  index.Deleted.assign(view.deleted.begin(), view.deleted.end());
  index.Pending = view.pending;
  for (const auto& [conversation, fingerprint] : view.parts) index.Parts[conversation] = hex16(fingerprint);
  index.IDs = encodeIDs(view.ids);
  index.Listing = view.listing;
  AQ_TRY(saveJSON(platform::joinPath(profileDir, kInboxIndexName), index));
  view.changed = false;
  return Status::success();
}

Result<InboxView> loadInboxView(const std::string& profileDir) {
  return loadInboxView(profileDir, kInboxSettled);
}

Result<InboxView> loadInboxView(const std::string& profileDir, std::chrono::nanoseconds settled) {
  // Looked at before the listing: an entry made after this look changes
  // what the next load sees, whatever this one lists.
  auto before = platform::entryInfo(inboxDir(profileDir));
  if (!before.ok()) {
    if (platform::isNotFound(before.error())) return InboxView{};
    return before.error();
  }
  if (before->type != platform::FileType::Directory) return Error::fixed(kErrInboxIntegrity);
  const std::string mark = listingMark(*before);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const bool markSettled = now - before->modifiedNanos >= settled.count();

  std::optional<inboxIndex> index = readIndex(profileDir);
  std::vector<int64_t> ids;
  std::optional<InboxView> described;
  // Nothing added or removed since the index was written from a listing:
  // its own IDs are the listing's.
  const bool trusted = index && markSettled && !index->Listing.empty() && index->Listing == mark;
  if (trusted) {
    if (auto known = decodeIDs(index->IDs, index->Count)) {
      ids = std::move(*known);
      described = describedPart(*index, ids);
    }
  }
  if (!described) {
    auto opened = platform::OpenDirectory::open(inboxDir(profileDir));
    if (!opened.ok()) {
      if (platform::isNotFound(opened.error())) return InboxView{};
      return opened.error();
    }
    AQ_ASSIGN(ids, listedIDs(*opened));
    if (index) described = describedPart(*index, ids);
  }

  InboxView view;
  if (described) {
    view = std::move(*described);
  } else {
    // Missing, damaged or describing files that went: the files say it all.
    view.changed = true;
  }
  // What the index does not describe yet (files stored after it was
  // written, or every file when it is rebuilt) is read now, in ID order:
  // what is left in ids.
  for (int64_t id : ids) {
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, id));
    AQ_TRY(addToInboxView(view, profileDir, e));
  }
  AQ_TRY(settleInboxView(view, profileDir));
  view.listing = markSettled ? mark : std::string();
  if (!index || view.listing != index->Listing) view.changed = true;
  // Any reader may bring the index up to date: whatever it writes describes
  // files that exist, and the next load checks it against the listing anyway.
  // A failed write only costs the next load the same reads again.
  (void)saveInboxView(profileDir, view);
  return view;
}

Result<std::vector<std::pair<int64_t, int64_t>>> conversationMessages(InboxView& view,
                                                                      const std::string& profileDir,
                                                                      const std::string& conversationID) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (view.parts.count(conversationID) == 0) return out;
  AQ_ASSIGN(std::string* part, loadPart(view, profileDir, conversationID));
  std::map<int64_t, int64_t> bySeq;
  std::string_view text = *part;
  while (!text.empty()) {
    std::size_t colon = text.find(':');
    std::size_t comma = text.find(',');
    if (colon == std::string_view::npos || comma == std::string_view::npos || colon > comma) break;
    int64_t seq = 0;
    int64_t id = 0;
    std::from_chars(text.data(), text.data() + colon, seq);
    std::from_chars(text.data() + colon + 1, text.data() + comma, id);
    // A later event for the same seq replaces an earlier one.
    if (seq > 0 && std::binary_search(view.ids.begin(), view.ids.end(), id)) bySeq[seq] = id;
    text.remove_prefix(comma + 1);
  }
  out.assign(bySeq.begin(), bySeq.end());
  return out;
}

}  // namespace aq
