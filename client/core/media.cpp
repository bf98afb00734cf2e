/*
 * Sends a local file as a conversation message in two steps, an upload and then the message, with
 * a JSON record on disk between them so that a repeated call resumes instead of uploading twice.
 * sendLocalAttachment holds a lock, loads or starts the record, hashes the file and lets
 * uploadOnce move the state from "pending" through "uploading" to "uploaded" before perform sends
 * the message. A record found in "uploading" stops the call, because nobody knows whether that
 * upload arrived. sendMediaFile narrows the same path to images and videos. setAvatar stands
 * apart: it uploads one small picture and keeps no record.
 */
#include "client/core/media.h"

#include <array>
#include <vector>

#include "client/base/crypto.h"
#include "client/base/multipart.h"
#include "client/core/file_transfer.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrMediaSelection{
    "media must be an explicitly selected nonempty regular file no larger than 100 MiB"};
const ErrorIdentity kErrMediaChangedWhileReading{"media file changed while reading"};
const ErrorIdentity kErrInvalidMediaMetadata{"server returned invalid media metadata; no message was sent"};
const ErrorIdentity kErrClientMessageIDTooLong{"client_message_id must be at most 150 UTF-8 bytes"};
const ErrorIdentity kErrCaptionTooLong{"caption must be at most 2000 UTF-8 bytes"};
const ErrorIdentity kErrInvalidMediaOutbox{"invalid media outbox; preserve it for inspection"};
const ErrorIdentity kErrMediaOutboxMismatch{
    "media message ID belongs to a different input or identity; use the original input"};
const ErrorIdentity kErrMediaUploadUncertain{
    "media upload outcome is uncertain; no automatic upload or message retry was made. Inspect files and send "
    "the confirmed file metadata explicitly"};
const ErrorIdentity kErrInvalidMediaOutboxState{"invalid media outbox state"};
const ErrorIdentity kErrLocalFileChanged{
    "local file changed; keep the original file for retry or use a new client_message_id"};
const ErrorIdentity kErrMediaUploadUnconfirmed{
    "media upload response was not confirmed; outbox retained. Inspect files before retrying; no message was "
    "sent"};
const ErrorIdentity kErrInvalidMediaUploadResponse{"invalid media upload response; outbox retained"};
const ErrorIdentity kErrInvalidFileUploadResponse{"invalid file upload response; outbox retained"};
const ErrorIdentity kErrMissingUploadedFile{"missing uploaded file metadata"};
const ErrorIdentity kErrAvatarArguments{"set_avatar accepts only file and changes the current employee"};
const ErrorIdentity kErrAvatarOpen{"cannot open the selected avatar file"};
const ErrorIdentity kErrAvatarFile{"avatar must be a nonempty regular PNG or JPEG file no larger than 2 MiB"};
const ErrorIdentity kErrAvatarRead{"cannot read avatar within the 2 MiB limit"};
const ErrorIdentity kErrAvatarType{"avatar must contain PNG or JPEG image data"};

// These names are the format of records already on disk; renaming one would cut off sends that are
// waiting to be resumed. The table is built once, on first use.
const json::FieldTable<MediaOutbox>& MediaOutbox::jsonFields() {
  static const json::FieldTable<MediaOutbox> t{
      json::field("schema", &MediaOutbox::Schema),
      json::field("server", &MediaOutbox::Server),
      json::field("user", &MediaOutbox::User),
      json::field("device", &MediaOutbox::Device),
      json::field("instance", &MediaOutbox::Instance),
      json::field("conversation_id", &MediaOutbox::Conversation),
      json::field("client_message_id", &MediaOutbox::ClientMessageID),
      json::field("kind", &MediaOutbox::Kind),
      json::field("path", &MediaOutbox::Path),
      json::field("sha256", &MediaOutbox::Digest),
      json::field("reply_to", &MediaOutbox::ReplyTo, json::Omit::Empty),
      json::field("caption", &MediaOutbox::Caption, json::Omit::Empty),
      json::field("state", &MediaOutbox::State),
      json::field("file", &MediaOutbox::File, json::Omit::Empty),
  };
  return t;
}

namespace {

// Both limits count bytes, not characters: "é" in UTF-8 uses two.
constexpr std::size_t kMaxClientMessageIDBytes = 150;
constexpr std::size_t kMaxCaptionBytes = 2000;
constexpr std::size_t kMaxOutboxBytes = 1u << 20;
constexpr std::size_t kAvatarAnswerLimit = 1u << 20;
constexpr std::size_t kReadChunk = 64u << 10;

// Reads an open file to its end or to `cap` bytes, whichever comes first.
template <class Consume>
Result<int64_t> readUpTo(platform::InputFile& file, int64_t cap, Consume consume) {
  std::vector<char> buf(kReadChunk);
  int64_t count = 0;
  while (count < cap) {
    // Callers that enforce a limit pass the limit plus one, so reading that extra byte proves the
    // file is too large without reading the rest. With a cap of 65537 and full reads, the first
    // asks for 65536 bytes and the second for 1.
    auto want = static_cast<std::size_t>(std::min<int64_t>(cap - count, static_cast<int64_t>(buf.size())));
    AQ_ASSIGN(std::size_t n, file.read(buf.data(), want));
    if (n == 0) break;
    // The view points into a buffer that the next read overwrites, so consume must copy or digest
    // it at once.
    consume(std::string_view(buf.data(), n));
    count += static_cast<int64_t>(n);
  }
  return count;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// A missing id, or one that is not a string, gives an empty string, which is then what the record
// stores and compares.
std::string userID(const Profile& p) {
  const json::Value* id = p.User.isObject() ? p.User.find("id") : nullptr;
  return id != nullptr && id->isString() ? id->asString() : std::string();
}

// The stored record, or none when there is no file yet.
Result<std::optional<MediaOutbox>> loadOutbox(const std::string& path) {
  MediaOutbox stored;
  // Both are emptied before loading, so that a file lacking them cannot pass on the type's
  // defaults: schema 0 fails sameInput, and an empty state is refused by sendLocalAttachment.
  stored.Schema = 0;
  stored.State.clear();
  Status loaded = loadJSON(path, kMaxOutboxBytes, stored,
                           {.refused = &kErrInvalidMediaOutbox, .invalid = &kErrInvalidMediaOutbox});
  if (!loaded.ok()) {
    // Only a missing file means a new send. Any other failure must stop the call, since taking an
    // unreadable record for an absent one could upload the file a second time.
    if (platform::isNotFound(loaded.error())) return std::optional<MediaOutbox>();
    return loaded.error();
  }
  return std::optional<MediaOutbox>(std::move(stored));
}

// Compares what the caller's input and identity determine. The state and file are progress, not
// input, so they are left out. The digest is only checked for the 64 hex digits of a SHA-256,
// because the file has not been hashed yet; sendLocalAttachment compares the value afterwards.
bool sameInput(const MediaOutbox& stored, const MediaOutbox& call) {
  return stored.Schema == 1 && stored.Server == call.Server && stored.User == call.User &&
         stored.Device == call.Device && stored.Instance == call.Instance &&
         stored.Conversation == call.Conversation && stored.ClientMessageID == call.ClientMessageID &&
         stored.Kind == call.Kind && stored.Path == call.Path && stored.ReplyTo == call.ReplyTo &&
         stored.Caption == call.Caption && stored.Digest.size() == 64;
}

bool refusedByService(const Error& err) {
  const Error* api = err.find(Error::Kind::Api);
  // A 4xx says the service rejected the request, so nothing was stored: 403 gives true. 408 is a
  // timeout and, like a 500 or no answer at all, leaves the outcome open, so it gives false.
  return api != nullptr && api->apiStatus() >= 400 && api->apiStatus() <= 499 && api->apiStatus() != 408;
}

// Uploads the record's file once, by the edge for a large document when the
// service offers it, and records the confirmed metadata.
Status uploadOnce(const Client& client, const std::string& recordPath, MediaOutbox& record) {
  std::optional<AttachmentSession> session;
  if (record.Kind == "file") {
    AQ_ASSIGN(platform::TargetInfo info, platform::targetInfo(record.Path));
    if (info.size >= static_cast<uint64_t>(kEdgeDocumentBytes)) {
      AQ_ASSIGN(session, attachmentSession(client, record.Conversation, true));
      // The service may set a higher minimum than the local threshold; a document below it takes
      // the ordinary upload. A failure up to this point returns before the record is touched, so
      // the call can simply be repeated.
      if (session && info.size < static_cast<uint64_t>(session->MinBytes)) session.reset();
    }
  }

  // From this save on, an interruption leaves the outcome unknown.
  record.State = "uploading";
  AQ_TRY(saveJSON(recordPath, record));
  TransferProgress progress;
  Result<json::Value> answer = json::Value();
  if (session) {
    auto file = uploadToEdge(client, *session, record.Path, record.Digest, &progress);
    // Both routes end in the same JSON form, so the checks below serve either.
    answer = file.ok() ? Result<json::Value>(json::toJSON(*file)) : Result<json::Value>(file.error());
  } else {
    json::Value args = json::Value::object();
    args.set("path", record.Path);
    args.set("conversation_id", record.Conversation);
    if (record.Kind != "file") args.set("media_kind", record.Kind);
    answer = uploadWithDigest(client, args, record.Digest, &progress);
  }
  if (!answer.ok()) {
    // A refusal, or a failure before the request left (the file changed or
    // is no longer a regular file, an unusable endpoint), uploaded nothing:
    // the send may start again.
    if (refusedByService(answer.error()) || !progress.requestStarted) {
      // Back to "pending", so the next call uploads again. If this save fails, its error is
      // returned instead of the upload's, and the disk still says "uploading".
      record.State = "pending";
      AQ_TRY(saveJSON(recordPath, record));
      return answer.error();
    }
    // The request left but was not clearly refused. The record stays "uploading" on disk, so the
    // next call with this message ID ends in kErrMediaUploadUncertain rather than a second upload.
    return Error::fixed(kErrMediaUploadUnconfirmed);
  }

  MediaFile file;
  // The upload succeeded by now, so a failure from here on also leaves "uploading" on disk: a file
  // may exist on the service even though its metadata cannot be used.
  if (!json::decode(json::write(*answer), file, json::kLenient).ok()) {
    return Error::fixed(kErrInvalidMediaUploadResponse);
  }
  if (record.Kind != "file") {
    // The body is thrown away; building it proves that the metadata can make a message before the
    // record says "uploaded".
    AQ_TRY(mediaMessageBody(file, record.Kind, record.Caption));
  } else if (file.ID.empty() || file.Name.empty()) {
    return Error::fixed(kErrInvalidFileUploadResponse);
  }
  record.File = std::move(file);
  record.State = "uploaded";
  // The upload is confirmed but not recorded. Returning an error keeps the message from being sent
  // on a state that a restart would not find.
  if (Status saved = saveJSON(recordPath, record); !saved.ok()) {
    return Error::wrap(kCheckpointNotSaved, saved.error());
  }
  return Status::success();
}

Result<json::Value> messageBody(const MediaOutbox& record) {
  if (record.Kind != "file") return mediaMessageBody(record.File, record.Kind, record.Caption);
  // Needed although uploadOnce checks the same, because the record may come straight from disk in
  // state "uploaded".
  if (!record.File || record.File->ID.empty()) return Error::fixed(kErrMissingUploadedFile);
  json::Value body = json::Value::object();
  body.set("file_id", record.File->ID);
  body.set("file_version", static_cast<long long>(record.File->Version));
  body.set("name", record.File->Name);
  return body;
}

}  // namespace

std::string mediaOutboxName(std::string_view conversation, std::string_view clientMessageID) {
  std::string key(conversation);
  // The NUL keeps the two parts apart: without it ("ab", "c") and ("a", "bc") would share a
  // record. Hashing gives a name of fixed length, 64 digits plus ".json", whatever characters the
  // IDs contain.
  key.push_back('\0');
  key += clientMessageID;
  return sha256Hex(key) + ".json";
}

Result<std::string> mediaDigest(const std::string& path) {
  AQ_ASSIGN(platform::InputFile file, platform::openForReading(path));
  // Asked of the open file and not of the path, so the size checked belongs to the file that is
  // hashed.
  AQ_ASSIGN(platform::TargetInfo info, file.info());
  if (info.type != platform::FileType::Regular || info.size < 1 ||
      info.size > static_cast<uint64_t>(kMaxTransferBytes)) {
    return Error::fixed(kErrMediaSelection);
  }
  Sha256Stream digest;
  AQ_ASSIGN(int64_t count, readUpTo(file, kMaxTransferBytes + 1,
                                    [&digest](std::string_view piece) { digest.update(piece); }));
  // Catches a file that grew or shrank while it was read: 10 bytes at opening and 12 read is
  // refused, as the digest would describe neither version reliably.
  if (count > kMaxTransferBytes || count != static_cast<int64_t>(info.size)) {
    return Error::fixed(kErrMediaChangedWhileReading);
  }
  return digest.finishHex();
}

Result<json::Value> mediaMessageBody(const std::optional<MediaFile>& file, std::string_view kind,
                                     std::string_view caption) {
  // The tests run from left to right, so the media part is looked at only when it is present. A
  // 640 by 480 video with duration 0 is refused, while an image with the same values passes.
  bool usable = file && !file->ID.empty() && file->Version >= 1 && file->Media && file->Media->Kind == kind &&
                file->Media->Width >= 1 && file->Media->Height >= 1 &&
                (kind != "video" || file->Media->DurationMS >= 1);
  if (!usable) return Error::fixed(kErrInvalidMediaMetadata);
  json::Value body = json::Value::object();
  body.set("file_id", file->ID);
  body.set("file_version", static_cast<long long>(file->Version));
  body.set("width", static_cast<long long>(file->Media->Width));
  body.set("height", static_cast<long long>(file->Media->Height));
  if (!file->Name.empty()) body.set("name", file->Name);
  if (kind == "video") body.set("duration_ms", static_cast<long long>(file->Media->DurationMS));
  if (!caption.empty()) body.set("caption", std::string(caption));
  return body;
}

Result<json::Value> sendLocalAttachment(const Client& client, const std::string& profileDir,
                                        const json::Value& args, std::string_view kind) {
  AQ_ASSIGN(std::string conversation, required(args, "conversation_id"));
  AQ_ASSIGN(std::string clientMessageID, required(args, "client_message_id"));
  if (clientMessageID.size() > kMaxClientMessageIDBytes) return Error::fixed(kErrClientMessageIDTooLong);
  AQ_ASSIGN(std::string givenPath, required(args, "path"));
  // The record compares paths as text, so a relative path must be made absolute first; otherwise
  // the same words given in another working directory could name another file.
  AQ_ASSIGN(std::string path, platform::absolutePath(givenPath));
  std::string replyTo = stringArg(args, "reply_to");
  std::string caption = stringArg(args, "caption");
  if (caption.size() > kMaxCaptionBytes) return Error::fixed(kErrCaptionTooLong);
  // A plain file's message carries no caption, so it must not take part in the comparison with the
  // stored record either. The length check has already run, so an overlong caption is refused even
  // here.
  if (kind == "file") caption.clear();

  AQ_TRY(ensurePrivateDir(profileDir));
  // One send of a profile at a time, across processes, from the record check
  // to the answer of the message.
  AQ_ASSIGN(NamedLock lock, lockNamed(profileDir, kMediaSendLock, false));
  const std::string outboxDir = platform::joinPath(profileDir, kMediaOutboxDir);
  AQ_TRY(ensurePrivateDir(outboxDir));
  const std::string recordPath = platform::joinPath(outboxDir, mediaOutboxName(conversation, clientMessageID));

  const Profile& p = client.profile();
  MediaOutbox record;
  record.Server = client.serverURL();
  record.User = userID(p);
  record.Device = p.DeviceID;
  record.Instance = p.InstanceID;
  record.Conversation = conversation;
  record.ClientMessageID = clientMessageID;
  record.Kind = std::string(kind);
  record.Path = path;
  record.ReplyTo = replyTo;
  record.Caption = caption;

  AQ_ASSIGN(std::optional<MediaOutbox> stored, loadOutbox(recordPath));
  if (stored) {
    // Identity comes before state: a message ID reused for another file or user is reported as
    // such, whatever stage the stored send has reached.
    if (!sameInput(*stored, record)) return Error::fixed(kErrMediaOutboxMismatch);
    if (stored->State == "uploading") return Error::fixed(kErrMediaUploadUncertain);
    if (stored->State != "pending" && stored->State != "uploaded") return Error::fixed(kErrInvalidMediaOutboxState);
    // Takes over the stored digest, file metadata and state, which decide where the send resumes.
    record = std::move(*stored);
  }

  auto digest = mediaDigest(path);
  if (!digest.ok()) {
    // A confirmed upload no longer needs its file.
    if (record.State != "uploaded" || !platform::isNotFound(digest.error())) return digest.error();
  } else {
    // A new record has no digest yet and accepts the file as it is. A stored one must match even
    // after a confirmed upload, so a message ID never stands for two different contents.
    if (!record.Digest.empty() && record.Digest != *digest) return Error::fixed(kErrLocalFileChanged);
    record.Digest = *digest;
  }

  // Skipped for an "uploaded" record, so after a failed message the next call sends only the
  // message. uploadOnce returns success only once the state is "uploaded".
  if (record.State == "pending") AQ_TRY(uploadOnce(client, recordPath, record));

  AQ_ASSIGN(json::Value body, messageBody(record));
  json::Value message = json::Value::object();
  message.set("conversation_id", conversation);
  message.set("client_message_id", clientMessageID);
  message.set("kind", std::string(kind));
  message.set("body", std::move(body));
  message.set("reply_to", replyTo);
  // The record is not removed afterwards, so an identical later call sends the same
  // client_message_id and file again without an upload.
  return perform(client, profileDir, "send", message);
}

Result<json::Value> sendMediaFile(const Client& client, const std::string& profileDir,
                                  const json::Value& args) {
  const json::Value* kind = args.isObject() ? args.find("media_kind") : nullptr;
  // "file" is refused here too, although sendLocalAttachment accepts it as a kind.
  if (kind == nullptr || !kind->isString() || !oneOf(kind->asString(), {"image", "video"})) {
    return Error::fixed(kErrMediaKind);
  }
  return sendLocalAttachment(client, profileDir, args, kind->asString());
}

Result<json::Value> setAvatar(const Client& client, const json::Value& args) {
  // Exactly one argument is allowed, so {"file":"a.png","user_id":"u"} is refused instead of
  // quietly changing the current user's picture.
  if (!args.isObject() || args.size() != 1) return Error::fixed(kErrAvatarArguments);
  AQ_ASSIGN(std::string path, required(args, "file"));
  auto file = platform::openForReading(path);
  if (!file.ok()) return Error::fixed(kErrAvatarOpen);
  auto info = file->info();
  if (!info.ok() || info->type != platform::FileType::Regular || info->size < 1 ||
      info->size > static_cast<uint64_t>(kMaxAvatarBytes)) {
    return Error::fixed(kErrAvatarFile);
  }
  std::string bytes;
  auto read = readUpTo(*file, kMaxAvatarBytes + 1, [&bytes](std::string_view piece) { bytes.append(piece); });
  // The size is checked again on the bytes read, because the file can change after info() was
  // taken.
  if (!read.ok() || bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxAvatarBytes)) {
    return Error::fixed(kErrAvatarRead);
  }

  // The image signatures of the MIME Sniffing standard; the file's name says nothing.
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJPEG("\xff\xd8\xff", 3);
  std::string fileName;
  // The name sent follows from the content: a JPEG stored as "me.png" goes out as "avatar.jpg",
  // and the local file name is not passed on.
  if (bytes.starts_with(kPNG)) {
    fileName = "avatar.png";
  } else if (bytes.starts_with(kJPEG)) {
    fileName = "avatar.jpg";
  } else {
    return Error::fixed(kErrAvatarType);
  }
  AQ_ASSIGN(multipart::FormWriter form, multipart::FormWriter::make());
  // The order is the multipart layout: part header, raw bytes, closing boundary. The content type
  // must come from the same writer, since it names the boundary used in the body.
  std::string body = form.fileHeader("file", fileName);
  body += bytes;
  body += form.close();
  AQ_ASSIGN(http::Response resp, client.request("POST", "/v1/me/avatar", std::move(body), form.contentType(),
                                                [](http::Request& r) { r.successLimit = kAvatarAnswerLimit; }));
  return json::parseFirst(resp.body);
}

}  // namespace aq
