// Posting a local file into a conversation as one message (a document, an
// image or a video), carried across failures and crashes by a media outbox
// record per message; and setting the current employee's avatar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/core/attachment_edge.h"

namespace aq {

inline constexpr const char* kMediaOutboxDir = "media-outbox";
// A document this large is offered to the attachment edge.
inline constexpr int64_t kEdgeDocumentBytes = 8388608;  // 8 MiB
inline constexpr int64_t kMaxAvatarBytes = 2097152;     // 2 MiB

extern const ErrorIdentity kErrMediaSelection;           // "media must be an explicitly selected nonempty regular file no larger than 100 MiB"
extern const ErrorIdentity kErrMediaChangedWhileReading; // "media file changed while reading"
extern const ErrorIdentity kErrInvalidMediaMetadata;     // "server returned invalid media metadata; no message was sent"
extern const ErrorIdentity kErrClientMessageIDTooLong;   // "client_message_id must be at most 150 UTF-8 bytes"
extern const ErrorIdentity kErrCaptionTooLong;           // "caption must be at most 2000 UTF-8 bytes"
extern const ErrorIdentity kErrInvalidMediaOutbox;       // "invalid media outbox; preserve it for inspection"
extern const ErrorIdentity kErrMediaOutboxMismatch;      // "media message ID belongs to a different input or identity; use the original input"
extern const ErrorIdentity kErrMediaUploadUncertain;     // "media upload outcome is uncertain; ..."
extern const ErrorIdentity kErrInvalidMediaOutboxState;  // "invalid media outbox state"
extern const ErrorIdentity kErrLocalFileChanged;         // "local file changed; keep the original file for retry or use a new client_message_id"
extern const ErrorIdentity kErrMediaUploadUnconfirmed;   // "media upload response was not confirmed; outbox retained. ..."
extern const ErrorIdentity kErrInvalidMediaUploadResponse;  // "invalid media upload response; outbox retained"
extern const ErrorIdentity kErrInvalidFileUploadResponse;   // "invalid file upload response; outbox retained"
extern const ErrorIdentity kErrMissingUploadedFile;      // "missing uploaded file metadata"
// The prefix of the error (wrapping the save error) when a confirmed upload
// could not be recorded.
inline constexpr const char* kCheckpointNotSaved =
    "media uploaded but checkpoint could not be saved; inspect files before retrying";
extern const ErrorIdentity kErrAvatarArguments;  // "set_avatar accepts only file and changes the current employee"
extern const ErrorIdentity kErrAvatarOpen;       // "cannot open the selected avatar file"
extern const ErrorIdentity kErrAvatarFile;       // "avatar must be a nonempty regular PNG or JPEG file no larger than 2 MiB"
extern const ErrorIdentity kErrAvatarRead;       // "cannot read avatar within the 2 MiB limit"
extern const ErrorIdentity kErrAvatarType;       // "avatar must contain PNG or JPEG image data"

// One message's send, as stored in PROFILE/media-outbox/<64 hex>.json.
// States: "pending" (nothing uploaded, or the upload was refused),
// "uploading" (an upload may have happened: never repeated automatically),
// "uploaded" (the confirmed file is in File; the message can be resent).
struct MediaOutbox {
  int64_t Schema = 1;
  std::string Server;
  std::string User;
  std::string Device;
  std::string Instance;
  std::string Conversation;
  std::string ClientMessageID;
  std::string Kind;
  std::string Path;
  std::string Digest;
  std::string ReplyTo;  // left out when empty
  std::string Caption;  // left out when empty
  std::string State = "pending";
  std::optional<MediaFile> File;  // left out when absent

  static const json::FieldTable<MediaOutbox>& jsonFields();
};

// The record's file name: lower-case hex SHA-256 of the conversation, a zero
// byte and the client message identifier, then ".json".
std::string mediaOutboxName(std::string_view conversation, std::string_view clientMessageID);

// Lower-case hex SHA-256 of a regular file of 1 byte to 100 MiB.
Result<std::string> mediaDigest(const std::string& path);

// The message body for an uploaded image or video, when the service's
// metadata describes one of that kind.
Result<json::Value> mediaMessageBody(const std::optional<MediaFile>& file, std::string_view kind,
                                     std::string_view caption);

// Uploads "path" (kind "file", "image" or "video") at most once and posts it
// to "conversation_id" under "client_message_id" through the `send`
// operation, whose answer is returned. A repeated call with the same input
// resumes the stored send.
Result<json::Value> sendLocalAttachment(const Client& client, const std::string& profileDir,
                                        const json::Value& args, std::string_view kind);

// media_send: "media_kind" "image" or "video", then sendLocalAttachment.
Result<json::Value> sendMediaFile(const Client& client, const std::string& profileDir,
                                  const json::Value& args);

// avatar_set / set_avatar: the PNG or JPEG of the one argument "file".
Result<json::Value> setAvatar(const Client& client, const json::Value& args);

}  // namespace aq
