// File bytes between this machine and the service: the streamed multipart
// upload and the download of a file's content, preview or exact version,
// which takes the attachment edge where a file lies there.
#pragma once

#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/attachment_edge.h"

namespace aq {

extern const ErrorIdentity kErrMediaKind;            // "media_kind must be image or video"
extern const ErrorIdentity kErrUploadSource;         // "upload must be a regular file no larger than 100 MiB"
extern const ErrorIdentity kErrUploadChanged;        // "upload file changed or exceeds 100 MiB"
extern const ErrorIdentity kErrUploadDigest;         // "media file changed during upload; no complete multipart was sent"
extern const ErrorIdentity kErrUploadCutShort;       // "upload was answered before the whole file was sent"
extern const ErrorIdentity kErrPreviewValue;         // "preview must be true or false"
extern const ErrorIdentity kErrVersionValue;         // "version must be a positive integer"
extern const ErrorIdentity kErrDownloadTooLarge;     // "download exceeds client 100 MiB limit"
extern const ErrorIdentity kErrDownloadIntegrity;    // "downloaded attachment failed integrity verification"

// POST /v1/files with the file of "path" as a multipart form, streamed from
// the file and never held in memory. "conversation_id", "parent_id",
// "file_id" and "media_kind" ("image" or "video") go along when they are
// non-empty strings. A non-empty expected digest (lower-case hex SHA-256)
// must match the bytes sent, or the form is left unterminated. Returns the
// service's answer.
Result<json::Value> uploadWithDigest(const Client& client, const json::Value& args,
                                     std::string_view expectedDigest,
                                     TransferProgress* progress = nullptr);

// Downloads "file_id" (its "preview" when that is true, "file_version" or
// else "version" when given) into the new file "path": into a temporary file
// beside it, moved to "path" once complete and flushed, never over anything
// that stands there. An unfinished download leaves nothing under "path"; its
// temporary goes with the download, with an ending signal, or (after a kill)
// with the next download into that directory. With the edge allowed
// and no preview, a file that lies on the edge comes from there, checked
// against its size and digest. Returns {"path": absolute path, "size": bytes}.
Result<json::Value> downloadAttachment(const Client& client, const json::Value& args,
                                       bool edgeAllowed);

}  // namespace aq
