#include "client/core/file_transfer.h"

#include <chrono>
#include <cmath>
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
    return Status::success();
  }

  int64_t count() const { return count_; }
  std::string digestHex() { return digest_ ? digest_->finishHex() : std::string(); }

 private:
  platform::File& out_;
  int64_t count_ = 0;
  std::optional<Sha256Stream> digest_;
};

}  // namespace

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
