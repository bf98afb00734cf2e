// The inbox image archive: a local copy of the original of every image that
// arrives in a message event, and the completeness rule that holds the inbox
// back while an original is still missing.
//
// Files under "image-originals" in the profile directory, per archive key:
// KEY.json (the record: {"path"} once archived, {"unavailable": true} when the
// service refused the original) and KEY.image (the original's bytes). The
// image is moved into place before its record is written, so a key is either
// incomplete or complete for every reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/inbox.h"

namespace aq {

// "image archive is already running; retry later"
extern const ErrorIdentity kErrImageArchiveRunning;

inline constexpr const char* kImageOriginalsDirName = "image-originals";

// One image a message refers to.
struct InboxImageRef {
  std::string key;       // lowercase hex SHA-256 of file_id "|" file_version
  std::string fileID;
  int64_t fileVersion = 0;  // 0: absent or 0
};

// The references of a decoded message: the message itself for kind "image",
// the image entries of a version 1 merged forward for kind "card". Only
// images whose body carries a non-empty string file_id count.
std::vector<InboxImageRef> imageRefs(const json::Value& message);
// Those of an event: only "message.created" events whose data is an object.
std::vector<InboxImageRef> inboxImageRefs(const Event& event);

std::string inboxImageKey(const std::string& fileID, int64_t fileVersion);

// The key has a readable record that says unavailable, or names a path while
// the key's image file exists as a regular file (a link does not count).
bool inboxImageKeyComplete(const std::string& profileDir, const std::string& key);
// Every reference of the event is complete (true for an event without any).
bool inboxImageComplete(const std::string& profileDir, const Event& event);

// Archives every incomplete key of the events, in order, one download at a
// time. Refusals 403, 404 and 410 record the original as unavailable; any
// other failure ends the run with it. kErrImageArchiveRunning when another
// run holds the archive lock.
Status archiveInboxImages(const Client& client, const std::string& profileDir,
                          const std::vector<Event>& events);
Status archiveInboxImages(const Client& client, const std::string& profileDir,
                          const InboxEvents& events);

// A copy of the event whose message data carries, on the owner of each
// reference, "local_original" (the archived file's absolute path) or
// "original_unavailable": true, and never such members as sent by the
// service. Other events come back unchanged. Numbers keep their text.
Event withInboxImage(const std::string& profileDir, const Event& event);
// The same for an event the caller gives up: one without images comes back
// as it is, not copied.
Event withInboxImage(const std::string& profileDir, Event&& event);

// The archived originals of a batch of messages (each as its JSON form), in
// order of first appearance, each once: for the Codex bridge's image inputs.
std::vector<std::string> codexOriginalImages(const std::string& profileDir,
                                             const std::vector<json::Value>& messages);

}  // namespace aq
