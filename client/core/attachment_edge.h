// The attachment edge: separate HTTPS endpoints for large attachments,
// reached with a short-lived session token that the service grants per
// conversation. The agent's own token and identifiers never go there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/crypto.h"
#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/time.h"
#include "client/core/api_client.h"
#include "client/platform/files.h"

namespace aq {

// The client's cap on every transfer, up and down.
inline constexpr int64_t kMaxTransferBytes = 104857600;  // 100 MiB

extern const ErrorIdentity kErrInvalidAttachmentSession;     // "invalid attachment session response"
extern const ErrorIdentity kErrFileChangedBeforeUpload;      // "file changed before upload"
extern const ErrorIdentity kErrInvalidAttachmentEndpoint;    // "invalid attachment endpoint"
extern const ErrorIdentity kErrEdgeUploadNotConfirmed;       // "edge upload was not confirmed"
extern const ErrorIdentity kErrFileChangedWhileUploading;    // "file changed while uploading"
extern const ErrorIdentity kErrInvalidAttachmentMetadata;    // "invalid attachment metadata"
extern const ErrorIdentity kErrFileChangedDuringUpload;      // "file changed during upload"
extern const ErrorIdentity kErrAttachmentEdgeUnavailable;    // "attachment edge is unavailable"
extern const ErrorIdentity kErrConflictingAttachmentMetadata;  // "conflicting attachment metadata"

struct MediaMetadata {
  std::string Kind;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t DurationMS = 0;  // left out when zero

  static const json::FieldTable<MediaMetadata>& jsonFields();
};

// What an upload confirms; also the media outbox's record of that upload.
struct MediaFile {
  std::string ID;
  std::string Name;
  int64_t Version = 0;
  std::optional<MediaMetadata> Media;  // left out when absent

  static const json::FieldTable<MediaFile>& jsonFields();
};

// What a transfer tells its caller besides the outcome: whether the request
// was handed to the network at all. A failure with requestStarted false
// means that no byte of the file left the machine.
struct TransferProgress {
  bool requestStarted = false;
};

struct AttachmentSession {
  std::string BaseURL;  // normalised: re-serialised, no trailing "/"
  std::string Token;    // the edge's bearer token
  TimePoint Expires;
  std::string Conversation;
  int64_t MinBytes = 0;  // the smallest file the edge is meant for
};

// The session for a conversation, from the process-wide cache or from
// POST /v1/attachment-sessions. None without an error: no edge for it (no
// conversation, no agent token, or the service answered 404). A cached
// upload session is used only while more than 2 hours of it remain.
Result<std::optional<AttachmentSession>> attachmentSession(const Client& client,
                                                           const std::string& conversation,
                                                           bool upload);

// Empties the session cache (tests start from a fresh process's state).
void clearAttachmentSessionCache();

// One file of 1 byte to 100 MiB to the edge, its bytes checked against the
// expected digest while they stream.
Result<MediaFile> uploadToEdge(const Client& client, const AttachmentSession& session,
                               const std::string& path, const std::string& expectedDigest,
                               TransferProgress* progress = nullptr);

// The body of an edge upload: exactly the announced number of bytes of the
// open file, hashed as they pass; the last byte is refused when the digest
// differs, so that the request fails instead of completing.
class VerifiedUploadReader {
 public:
  VerifiedUploadReader(platform::InputFile file, int64_t size, std::string want)
      : file_(std::move(file)), remaining_(size), want_(std::move(want)) {}

  // Bytes written into buf, 0 at the end, or an error ("file changed during
  // upload" when the digest differs, another failure when the file ended
  // early or could not be read).
  Result<std::size_t> read(char* buf, std::size_t cap);
  // Set once the last byte matched; read from the caller's thread while the
  // transport reads on its own.
  bool verified() const { return verified_.load(); }

 private:
  platform::InputFile file_;
  int64_t remaining_;
  Sha256Stream digest_;
  std::string want_;
  std::atomic<bool> verified_{false};
};

// The answer of the history request for one version of a file.
struct AttachmentDownloadInfo {
  std::string Storage;
  int64_t Size = 0;
  std::string Digest;

  static const json::FieldTable<AttachmentDownloadInfo>& jsonFields();
};

// A file version that lies on the edge, ready to be fetched.
struct EdgeFile {
  std::string url;
  std::string token;
  AttachmentDownloadInfo info;
};

// Finds out whether a version (0: the current one) of a file is to be
// fetched from the edge. None without an error: it is not, and the API
// route serves it.
Result<std::optional<EdgeFile>> openEdgeFile(const Client& client, const std::string& fileID,
                                             int64_t version);

// Streams the edge file's bytes into sink (which may stop the transfer by
// failing). No overall limit, but five minutes without a byte, the wait for
// the answer included, cancel it. An answer other than 200 is an API error
// with the code "edge_download_failed".
Status fetchEdgeFile(const Client& client, const EdgeFile& file,
                     const std::function<Status(std::string_view)>& sink);

// The edge download's idle limit (five minutes); tests shorten it.
void setEdgeIdleTimeout(std::chrono::milliseconds idle);

}  // namespace aq
