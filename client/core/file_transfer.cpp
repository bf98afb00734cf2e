#include "client/core/file_transfer.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/base/multipart.h"
#include "client/core/operations.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrMediaKind{"media_kind must be image or video"};
const ErrorIdentity kErrUploadSource{"upload must be a regular file no larger than 100 MiB"};
const ErrorIdentity kErrUploadChanged{"upload file changed or exceeds 100 MiB"};
const ErrorIdentity kErrUploadDigest{"media file changed during upload; no complete multipart was sent"};
const ErrorIdentity kErrUploadCutShort{"upload was answered before the whole file was sent"};
const ErrorIdentity kErrPreviewValue{"preview must be true or false"};
const ErrorIdentity kErrVersionValue{"version must be a positive integer"};
const ErrorIdentity kErrDownloadTooLarge{"download exceeds client 100 MiB limit"};
const ErrorIdentity kErrDownloadIntegrity{"downloaded attachment failed integrity verification"};

namespace {

using namespace std::chrono_literals;

constexpr auto kUploadTimeout = std::chrono::milliseconds(2h);
constexpr auto kDownloadTimeout = std::chrono::milliseconds(5min);
constexpr std::size_t kUploadAnswerLimit = 1u << 20;

const json::Value* argument(const json::Value& args, std::string_view key) {
  return args.isObject() ? args.find(key) : nullptr;
}

// A whole number from 1 up, as a number (3 and 3.0, not 3.5) or as its
// canonical decimal text (no sign, no leading zero).
bool positiveIntegerShape(const json::Value& v) {
  if (v.isNumber()) {
    if (auto exact = v.asInt64()) return *exact >= 1;
    auto d = v.asDouble();
    return d && std::isfinite(*d) && *d >= 1 && *d == std::trunc(*d) && *d < 9223372036854775808.0;
  }
  if (!v.isString()) return false;
  const std::string& s = v.asString();
  if (s.empty() || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The download target: deleted when the download does not complete.
class PartialDownload {
 public:
  explicit PartialDownload(std::string path) : path_(std::move(path)) {}
  ~PartialDownload() {
    if (!kept_) (void)platform::removeFile(path_);
  }
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Writes a download into its file, counting (and on the edge route hashing)
// every byte, and stops it at the limit.
class DownloadSink {
 public:
  DownloadSink(platform::File& out, bool hash) : out_(out) {
    if (hash) digest_.emplace();
  }

  Status write(std::string_view chunk) {
    if (static_cast<int64_t>(chunk.size()) > kMaxTransferBytes - count_) {
      return Error::fixed(kErrDownloadTooLarge);
    }
    AQ_TRY(out_.write(chunk));
    if (digest_) digest_->update(chunk);
    count_ += static_cast<int64_t>(chunk.size());
    // The final flush is part of every download; writing back as the bytes
    // arrive keeps it from adding the whole file's write-out at the end.
    if (count_ - written_ >= kWritebackBytes) {
      out_.startWriteback(static_cast<uint64_t>(written_), static_cast<uint64_t>(count_ - written_));
      written_ = count_;
    }
    return Status::success();
  }

  int64_t count() const { return count_; }
  std::string digestHex() { return digest_ ? digest_->finishHex() : std::string(); }

 private:
  static constexpr int64_t kWritebackBytes = 4 << 20;
  platform::File& out_;
  int64_t count_ = 0;
  int64_t written_ = 0;  // handed to writeback so far
  std::optional<Sha256Stream> digest_;
};

// The multipart form of an API upload, produced as the transport asks for
// bytes: the fields and the file part's header, the file, then the final
// boundary. The file's bytes go straight from the file into the transport's
// buffer. A failure stops the form before its final boundary, so the
// service never receives a complete form.
class MultipartUpload {
 public:
  MultipartUpload(std::string head, platform::InputFile file, int64_t size, std::string want,
                  std::string tail)
      : head_(std::move(head)), file_(std::move(file)), size_(size), want_(std::move(want)),
        tail_(std::move(tail)) {}

  // Bytes written into buf, 0 at the end of the form, (size_t)-1 on failure.
  std::size_t read(char* buf, std::size_t cap) {
    for (;;) {
      switch (phase_) {
        case Phase::Head:
          if (off_ < head_.size()) return copyOut(head_, buf, cap);
          phase_ = Phase::File;
          break;
        case Phase::File: {
          // One byte over the announced size is enough to see that the file
          // grew; the form's length was given before the first byte went.
          auto room = static_cast<std::size_t>(std::min<int64_t>(size_ + 1 - copied_,
                                                                 static_cast<int64_t>(cap)));
          auto n = file_.read(buf, room);
          if (!n.ok()) return fail(n.error());
          if (*n == 0) {
            if (copied_ != size_) return fail(Error::fixed(kErrUploadChanged));
            if (!want_.empty() && digest_.finishHex() != want_) return fail(Error::fixed(kErrUploadDigest));
            phase_ = Phase::Tail;
            off_ = 0;
            break;
          }
          copied_ += static_cast<int64_t>(*n);
          if (copied_ > size_) return fail(Error::fixed(kErrUploadChanged));
          // Only a caller that expects a digest needs one.
          if (!want_.empty()) digest_.update(std::string_view(buf, *n));
          return *n;
        }
        case Phase::Tail:
          if (off_ < tail_.size()) {
            // With the length announced the transport asks for no more once
            // it has it all, so the last byte already completes the form.
            std::size_t n = copyOut(tail_, buf, cap);
            if (off_ == tail_.size()) phase_ = Phase::Done;
            return n;
          }
          phase_ = Phase::Done;
          return 0;
        case Phase::Done:
          return 0;
        case Phase::Failed:
          return static_cast<std::size_t>(-1);
      }
    }
  }

  // The whole form's length, known before anything is read.
  int64_t length() const {
    return static_cast<int64_t>(head_.size() + tail_.size()) + size_;
  }
  bool finished() const { return phase_ == Phase::Done; }
  const std::optional<Error>& error() const { return error_; }

 private:
  enum class Phase { Head, File, Tail, Done, Failed };

  std::size_t copyOut(const std::string& from, char* buf, std::size_t cap) {
    std::size_t n = std::min(cap, from.size() - off_);
    from.copy(buf, n, off_);
    off_ += n;
    return n;
  }

  std::size_t fail(Error e) {
    error_ = std::move(e);
    phase_ = Phase::Failed;
    return static_cast<std::size_t>(-1);
  }

  std::string head_;
  platform::InputFile file_;
  int64_t size_;
  std::string want_;
  std::string tail_;
  Phase phase_ = Phase::Head;
  std::size_t off_ = 0;
  int64_t copied_ = 0;
  Sha256Stream digest_;
  std::optional<Error> error_;
};

}  // namespace

Result<json::Value> uploadWithDigest(const Client& client, const json::Value& args,
                                     std::string_view expectedDigest, TransferProgress* progress) {
  if (std::string kind = stringArg(args, "media_kind"); !kind.empty() && kind != "image" && kind != "video") {
    return Error::fixed(kErrMediaKind);
  }
  AQ_ASSIGN(std::string path, required(args, "path"));
  AQ_ASSIGN(platform::InputFile file, platform::openForReading(path));
  AQ_ASSIGN(platform::TargetInfo info, file.info());
  if (info.type != platform::FileType::Regular || info.size > static_cast<uint64_t>(kMaxTransferBytes)) {
    return Error::fixed(kErrUploadSource);
  }

  AQ_ASSIGN(multipart::FormWriter form, multipart::FormWriter::make());
  std::string head;
  for (const char* key : {"conversation_id", "parent_id", "file_id", "media_kind"}) {
    if (std::string v = stringArg(args, key); !v.empty()) head += form.field(key, v);
  }
  head += form.fileHeader("file", platform::baseName(path));
  auto body = std::make_shared<MultipartUpload>(std::move(head), std::move(file),
                                                static_cast<int64_t>(info.size),
                                                std::string(expectedDigest), form.close());
  if (progress != nullptr) progress->requestStarted = true;
  // The form's length is announced, so it goes out without chunk framing; a
  // file that changes meanwhile fails the form before its final boundary.
  auto resp = client.withTimeout(kUploadTimeout)
                  .request("POST", "/v1/files", std::nullopt, form.contentType(), [&body](http::Request& r) {
                    r.bodySource = [body](char* buf, std::size_t cap) { return body->read(buf, cap); };
                    r.bodyLength = body->length();
                    r.sendBufferSize = kTransferBufferBytes;
                    r.successLimit = kUploadAnswerLimit;
                  });
  if (!resp.ok()) return resp.error();
  if (body->error()) return *body->error();
  if (!body->finished()) return Error::fixed(kErrUploadCutShort);
  return json::parseFirst(resp->body);
}

Result<json::Value> downloadAttachment(const Client& client, const json::Value& args,
                                       bool edgeAllowed) {
  AQ_ASSIGN(std::string fileID, required(args, "file_id"));
  std::string path = "/v1/files/" + escapePathSegment(fileID);
  bool preview = false;
  if (const json::Value* p = argument(args, "preview")) {
    if (p->isBool()) {
      preview = p->asBool();
    } else if (p->isString() && (p->asString() == "true" || p->asString() == "false")) {
      preview = p->asString() == "true";
    } else {
      return Error::fixed(kErrPreviewValue);
    }
  }
  path += preview ? "/preview" : "/content";
  const char* versionKey = argument(args, "file_version") != nullptr ? "file_version" : "version";
  int64_t version = 0;
  if (const json::Value* v = argument(args, versionKey)) {
    version = intArg(args, versionKey, 0);
    if (!positiveIntegerShape(*v) || version < 1) return Error::fixed(kErrVersionValue);
    path += "?version=" + std::to_string(version);
  }
  AQ_ASSIGN(std::string target, required(args, "path"));
  AQ_ASSIGN(std::string absolute, platform::absolutePath(target));

  AQ_ASSIGN(platform::File out, platform::createNewFile(absolute, 0600));
  // Declared after the file, so the file is closed before it is deleted.
  PartialDownload partial(absolute);

  std::optional<EdgeFile> edge;
  if (edgeAllowed && !preview) {
    AQ_ASSIGN(edge, openEdgeFile(client, fileID, version));
  }
  DownloadSink sink(out, edge.has_value());
  if (edge) {
    AQ_TRY(fetchEdgeFile(client, *edge, [&sink](std::string_view chunk) { return sink.write(chunk); }));
    if (sink.count() != edge->info.Size || sink.digestHex() != edge->info.Digest) {
      return Error::fixed(kErrDownloadIntegrity);
    }
  } else {
    std::optional<Error> sinkError;
    auto resp = client.withTimeout(kDownloadTimeout)
                    .request("GET", path, std::nullopt, "", [&](http::Request& r) {
                      r.receiveBufferSize = kTransferBufferBytes;
                      r.onBody = [&](std::string_view chunk) {
                        Status s = sink.write(chunk);
                        if (!s.ok()) sinkError = s.error();
                        return s.ok();
                      };
                    });
    if (sinkError) return *sinkError;
    if (!resp.ok()) return resp.error();
  }
  AQ_TRY(out.sync());
  AQ_TRY(out.close());
  partial.keep();
  json::Value result = json::Value::object();
  result.set("path", absolute);
  result.set("size", static_cast<long long>(sink.count()));
  return result;
}

}  // namespace aq
