/*
 * Streams a file's content into a temporary file beside the target and moves it into place only
 * once the request has succeeded and the bytes are synced and closed. Until that move, every early
 * return lets the cleanup guard remove the partial file.
 */
#include "client/core/original_download.h"

#include <cerrno>
#include <chrono>

#include "client/base/encoding.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

namespace {

// 104,857,600 bytes; a body of exactly that size still passes.
constexpr int64_t kDownloadLimit = int64_t{100} << 20;
constexpr std::chrono::minutes kDownloadTimeout{5};

}  // namespace

Status downloadOriginal(const Client& client, const std::string& fileID, int64_t version,
                        const std::string& target) {
  if (platform::linkType(target).ok()) return Error::system(EEXIST, "open " + target);
  std::string path = "/v1/files/" + escapePathSegment(fileID) + "/content";
  // Version 3 appends "?version=3"; zero or a negative number sends no query.
  if (version > 0) path += "?version=" + std::to_string(version);

  // Sharing the target's directory spares the final replace from crossing file systems.
  AQ_ASSIGN(platform::File file, platform::createTempFile(platform::parentPath(target), ".part-"));
  struct Cleanup {
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) (void)platform::removeFile(path);
    }
  } cleanup{file.path()};

  int64_t copied = 0;
  bool tooLarge = false;
  Status written;
  auto resp = client.withTimeout(kDownloadTimeout)
                  .request("GET", path, std::nullopt, "", [&](http::Request& r) {
                    r.onBody = [&](std::string_view bytes) {
                      copied += static_cast<int64_t>(bytes.size());
                      // Counted before writing, so the chunk that crosses the limit never reaches
                      // the disk.
                      if (copied > kDownloadLimit) {
                        tooLarge = true;
                        return false;
                      }
                      written = file.write(bytes);
                      return written.ok();
                    };
                  });
  // The callback's own reasons come before resp, so the caller learns why the transfer was
  // stopped.
  if (tooLarge) return Error::plain("download exceeds client 100 MiB limit");
  if (!written.ok()) return written;
  if (!resp.ok()) return resp.error();
  AQ_TRY(file.sync());
  AQ_TRY(file.close());
  AQ_TRY(platform::replaceFile(cleanup.path, target));
  cleanup.keep = true;
  return Status::success();
}

}  // namespace aq
