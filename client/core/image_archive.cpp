/*
 * Keeps local originals for the images that message events refer to, and tells callers which of
 * them are settled. forEachImage is the one walk that finds references, so archiving,
 * completeness, annotation and the path list agree on what counts as an image. archiveAll holds
 * the archive lock while it hands each unsettled key to archiveOne, which leaves either an image
 * file and a record or a record alone. The readers here take no lock and judge a key from those
 * files, so they depend on the image being in place before its record.
 */
#include "client/core/image_archive.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "client/base/crypto.h"
#include "client/base/failure_codes.h"
#include "client/core/file_transfer.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrImageArchiveRunning{"image archive is already running; retry later"};

namespace {

constexpr std::size_t kRecordLimit = 64u << 10;
constexpr const char* kLocalOriginal = "local_original";
constexpr const char* kOriginalUnavailable = "original_unavailable";

// The archive record KEY.json.
struct inboxImage {
  // Only whether this is empty matters to the readers here: the location they check and hand out
  // is worked out again from the key by imagePath.
  std::string Path;
  bool Unavailable = false;

  static const json::FieldTable<inboxImage>& jsonFields() {
    static const json::FieldTable<inboxImage> table{
        json::field("path", &inboxImage::Path, json::Omit::Empty),
        json::field("unavailable", &inboxImage::Unavailable, json::Omit::Empty),
    };
    return table;
  }
};

std::string originalsDir(const std::string& profileDir) {
  return platform::joinPath(profileDir, kImageOriginalsDirName);
}

std::string recordPath(const std::string& profileDir, const std::string& key) {
  return platform::joinPath(originalsDir(profileDir), key + ".json");
}

// Falls back to the joined path when it cannot be made absolute. Writer and readers must both name
// the file through this function, or a stored image would not be found again.
std::string imagePath(const std::string& profileDir, const std::string& key) {
  std::string path = platform::joinPath(originalsDir(profileDir), key + ".image");
  auto abs = platform::absolutePath(path);
  return abs.ok() ? *abs : path;
}

// A missing member and one of another type both read as empty, so callers need a single test.
std::string stringMember(const json::Value& obj, const char* key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

// Calls f(owner, ref) for every image reference of a message, in order; the
// owner is the object carrying kind and body (the message or a forwarded
// entry), mutable when the message is.
template <class V, class F>
void forEachImage(V& message, F&& f) {
  // V is json::Value or const json::Value. The callback's owner has the same constness, which lets
  // withInboxImage edit in place while the other callers only read.
  static_assert(std::is_same_v<std::remove_const_t<V>, json::Value>);
  if (!message.isObject()) return;
  auto visit = [&](V& owner) {
    const json::Value* body = owner.find("body");
    if (body == nullptr || !body->isObject()) return;
    std::string fileID = stringMember(*body, "file_id");
    if (fileID.empty()) return;
    InboxImageRef ref;
    ref.fileVersion = intArg(*body, "file_version", 0);
    // An absent version and 0 share a key: file "f1" hashes "f1|0" in both cases, and version 3
    // hashes "f1|3". The key is taken before fileID is moved from.
    ref.key = inboxImageKey(fileID, ref.fileVersion);
    ref.fileID = std::move(fileID);
    f(owner, ref);
  };
  const std::string kind = stringMember(message, "kind");
  if (kind == "image") {
    visit(message);
    return;
  }
  if (kind != "card") return;
  auto* body = message.find("body");
  if (body == nullptr || !body->isObject()) return;
  auto* forward = body->find("merged_forward");
  // A missing version reads as 0 and is turned away like any other that is not 1.
  if (forward == nullptr || !forward->isObject() || intArg(*forward, "version", 0) != 1) return;
  auto* entries = forward->find("entries");
  if (entries == nullptr || !entries->isArray()) return;
  for (auto& entry : entries->items()) {
    // Entries are visited one level deep: a card among them is not opened in turn.
    if (entry.isObject() && stringMember(entry, "kind") == "image") visit(entry);
  }
}

bool isMessageEvent(const Event& event) {
  return event.Type == "message.created" && event.Data.isObject();
}

// Every load failure becomes nullopt, so a missing and an undecodable record both make the key
// incomplete and it is fetched again.
std::optional<inboxImage> readRecord(const std::string& profileDir, const std::string& key) {
  inboxImage record;
  if (!loadJSON(recordPath(profileDir, key), kRecordLimit, record).ok()) return std::nullopt;
  return record;
}

bool recordComplete(const std::string& profileDir, const std::string& key,
                    const inboxImage& record) {
  // A refused original has no image file, so this must be decided before the file is looked for.
  // It also keeps later runs from asking for it again.
  if (record.Unavailable) return true;
  return !record.Path.empty() && platform::isRegularFile(imagePath(profileDir, key));
}

void removeMember(json::Value& obj, std::string_view key) {
  auto& members = obj.members();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const json::Member& m) { return m.key == key; }),
                members.end());
}

// A failure without an Api error in it, such as a lost connection, is not a refusal and is left
// for a later run.
bool refusedForGood(const Error& err) {
  const Error* api = err.find(Error::Kind::Api);
  return api != nullptr &&
         (api->apiStatus() == 403 || api->apiStatus() == 404 || api->apiStatus() == 410);
}

// Downloads one original into the archive, or records it as unavailable.
Status archiveOne(const Client& client, const std::string& profileDir, const InboxImageRef& ref) {
  const std::string dir = originalsDir(profileDir);
  AQ_TRY(platform::createDirectories(dir, 0700));
  // The scratch directory sits inside the archive directory, so the finished file normally moves
  // within one filesystem, which an atomic rename requires.
  AQ_ASSIGN(std::string scratch, platform::createTempDirectory(dir, "download-"));
  const std::string target = platform::joinPath(scratch, "original");

  // Always through the service API: the edge is for the files an agent asks
  // for, not for the archive.
  json::Value args = json::Value::object();
  args.set("file_id", ref.fileID);
  args.set("path", target);
  if (ref.fileVersion > 0) args.set("version", static_cast<long long>(ref.fileVersion));
  auto got = downloadAttachment(client, args, false);
  if (!got.ok()) {
    (void)platform::removeAll(scratch);
    // Returning without a record leaves the key incomplete. A refusal, once recorded, counts as
    // success, so archiveAll goes on to the next reference.
    if (!refusedForGood(got.error())) return got.error();
    inboxImage record;
    record.Unavailable = true;
    return saveJSON(recordPath(profileDir, ref.key), record);
  }
  // The image goes into place before its record: a run that stops between
  // the two leaves the key incomplete, and the next run fetches it again.
  const std::string image = imagePath(profileDir, ref.key);
  // The result is held back rather than returned at once, so the scratch directory is removed
  // whether or not the move worked.
  Status moved = replaceAtomicFile(target, image);
  (void)platform::removeAll(scratch);
  AQ_TRY(moved);
  inboxImage record;
  record.Path = image;
  return saveJSON(recordPath(profileDir, ref.key), record);
}

}  // namespace

std::string inboxImageKey(const std::string& fileID, int64_t fileVersion) {
  // The separator keeps pairs apart: "a1" with version 2 gives "a1|2", while "a" with version 12
  // gives "a|12". Changing this text would orphan everything already archived.
  return sha256Hex(fileID + "|" + std::to_string(fileVersion));
}

std::vector<InboxImageRef> imageRefs(const json::Value& message) {
  std::vector<InboxImageRef> refs;
  forEachImage(message, [&](const json::Value&, const InboxImageRef& ref) { refs.push_back(ref); });
  return refs;
}

std::vector<InboxImageRef> inboxImageRefs(const Event& event) {
  if (!isMessageEvent(event)) return {};
  return imageRefs(event.Data);
}

bool inboxImageKeyComplete(const std::string& profileDir, const std::string& key) {
  std::optional<inboxImage> record = readRecord(profileDir, key);
  return record && recordComplete(profileDir, key, *record);
}

bool inboxImageComplete(const std::string& profileDir, const Event& event) {
  for (const InboxImageRef& ref : inboxImageRefs(event)) {
    if (!inboxImageKeyComplete(profileDir, ref.key)) return false;
  }
  return true;
}

namespace {

template <class List>
Status archiveAll(const Client& client, const std::string& profileDir, const List& events) {
  auto lock = lockNamed(profileDir, kImageArchiveLock, true);
  // The lock lasts until return, downloads included. A conflict gets its own identity because
  // receiveView carries on after that error but not after others.
  if (!lock.ok()) {
    if (platform::isLockConflict(lock.error())) return Error::fixed(kErrImageArchiveRunning);
    return Error::coded(kCodeConfigurationInvalid, lock.error());
  }
  for (const auto& event : events) {
    for (const InboxImageRef& ref : inboxImageRefs(eventOf(event))) {
      // Checked now, not up front, so a key met twice is fetched once.
      if (inboxImageKeyComplete(profileDir, ref.key)) continue;
      // The first failure ends the run. Keys archived before it stay complete and are skipped next
      // time.
      AQ_TRY(archiveOne(client, profileDir, ref));
    }
  }
  return Status::success();
}

}  // namespace

Status archiveInboxImages(const Client& client, const std::string& profileDir,
                          const std::vector<Event>& events) {
  return archiveAll(client, profileDir, events);
}

Status archiveInboxImages(const Client& client, const std::string& profileDir,
                          const InboxEvents& events) {
  return archiveAll(client, profileDir, events);
}

Event withInboxImage(const std::string& profileDir, const Event& event) {
  // Leaving here also spares the event the re-encoding below, so its data keeps the form it came
  // in.
  if (!isMessageEvent(event) || imageRefs(event.Data).empty()) return event;
  Event out = event;
  forEachImage(out.Data, [&](json::Value& owner, const InboxImageRef& ref) {
    // Only our own records say where an original is; the service's word on
    // it is never passed on.
    removeMember(owner, kLocalOriginal);
    removeMember(owner, kOriginalUnavailable);
    std::optional<inboxImage> record = readRecord(profileDir, ref.key);
    // Both marks are already gone at this point, so an owner whose original is still missing
    // carries neither.
    if (!record || !recordComplete(profileDir, ref.key, *record)) return;
    if (record->Unavailable) {
      owner.set(kOriginalUnavailable, true);
    } else {
      owner.set(kLocalOriginal, imagePath(profileDir, ref.key));
    }
  });
  // The message is written anew from its values: object keys come out in
  // byte order, and numbers keep the text they arrived with, so an integer
  // beyond what a double holds exactly survives unchanged.
  auto reencoded = json::parse(json::write(out.Data));
  out.Data = reencoded.ok() ? std::move(reencoded).value() : event.Data;
  return out;
}

Event withInboxImage(const std::string& profileDir, Event&& event) {
  if (inboxImageRefs(event).empty()) return std::move(event);
  // A named rvalue reference is an lvalue; as_const makes it plain that the copying overload is
  // meant.
  return withInboxImage(profileDir, std::as_const(event));
}

std::vector<std::string> codexOriginalImages(const std::string& profileDir,
                                             const std::vector<json::Value>& messages) {
  std::vector<std::string> paths;
  for (const json::Value& message : messages) {
    forEachImage(message, [&](const json::Value& owner, const InboxImageRef& ref) {
      if (!inboxImageKeyComplete(profileDir, ref.key)) return;
      const json::Value* unavailable = owner.find(kOriginalUnavailable);
      if (unavailable != nullptr && unavailable->isBool() && unavailable->asBool()) return;
      std::string path = imagePath(profileDir, ref.key);
      // A key can be complete because its original was refused, and then there is no file to hand
      // over.
      if (!platform::isRegularFile(path)) return;
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    });
  }
  return paths;
}

}  // namespace aq
