/*
 * Obtains edge sessions, streams files up to the edge and fetches file versions back.
 * attachmentSession serves a session from a process-wide cache or requests a new one, and
 * uploadToEdge sends a file under it through VerifiedUploadReader. For downloads, openEdgeFile
 * consults the file record and the history, gets a session itself and returns a URL and token,
 * which fetchEdgeFile streams into a sink under an idle watchdog. Calls share two pieces of
 * mutable state, the session cache and the idle limit. An empty optional means the edge does not
 * apply; an error is a failure.
 */
#include "client/core/attachment_edge.h"

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "client/base/clock.h"
#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/base/mutex.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrInvalidAttachmentSession{"invalid attachment session response"};
const ErrorIdentity kErrFileChangedBeforeUpload{"file changed before upload"};
const ErrorIdentity kErrInvalidAttachmentEndpoint{"invalid attachment endpoint"};
const ErrorIdentity kErrEdgeUploadNotConfirmed{"edge upload was not confirmed"};
// Reported when the edge answers with success before the reader has passed a matching last byte.
const ErrorIdentity kErrFileChangedWhileUploading{"file changed while uploading"};
const ErrorIdentity kErrInvalidAttachmentMetadata{"invalid attachment metadata"};
// Comes from VerifiedUploadReader::read. uploadToEdge turns it into a failed request body, so its
// callers see kErrServiceRequestFailed instead.
const ErrorIdentity kErrFileChangedDuringUpload{"file changed during upload"};
const ErrorIdentity kErrAttachmentEdgeUnavailable{"attachment edge is unavailable"};
const ErrorIdentity kErrConflictingAttachmentMetadata{"conflicting attachment metadata"};

const json::FieldTable<MediaMetadata>& MediaMetadata::jsonFields() {
  static const json::FieldTable<MediaMetadata> t{
      json::field("kind", &MediaMetadata::Kind),
      json::field("width", &MediaMetadata::Width),
      json::field("height", &MediaMetadata::Height),
      json::field("duration_ms", &MediaMetadata::DurationMS, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<MediaFile>& MediaFile::jsonFields() {
  static const json::FieldTable<MediaFile> t{
      json::field("id", &MediaFile::ID),
      json::field("name", &MediaFile::Name),
      json::field("version", &MediaFile::Version),
      json::field("media", &MediaFile::Media, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<AttachmentDownloadInfo>& AttachmentDownloadInfo::jsonFields() {
  static const json::FieldTable<AttachmentDownloadInfo> t{
      json::field("storage_location", &AttachmentDownloadInfo::Storage),
      json::field("size", &AttachmentDownloadInfo::Size),
      json::field("sha256", &AttachmentDownloadInfo::Digest),
  };
  return t;
}

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kEdgeAnswerLimit = 1u << 20;
// Tied to kUploadSessionReserve: raising this one alone would let an upload outlive the cached
// session it started with.
constexpr auto kEdgeUploadTimeout = std::chrono::milliseconds(2h);
// A cached upload session must outlast the longest upload it could carry.
constexpr auto kUploadSessionReserve = std::chrono::nanoseconds(2h);
constexpr const char* kEdgeStorage = "tokyo";

// Read once at the start of each fetchEdgeFile, so a change affects later downloads and not a
// running one.
std::atomic<int64_t> gIdleMillis{std::chrono::milliseconds(5min).count()};

// The session cache's key. The agent token appears only as its digest.
struct SessionKey {
  std::string server;
  std::string device;
  std::string instance;
  std::string conversation;
  Sha256Digest credential;
  bool upload = false;

  // Both tuples must list the same fields in the same order. A field left out here would make two
  // different keys share one session.
  bool operator<(const SessionKey& o) const {
    return std::tie(server, device, instance, conversation, credential, upload) <
           std::tie(o.server, o.device, o.instance, o.conversation, o.credential, o.upload);
  }
};

// The mutex is held for map work only, never across a request to the service, so a slow answer
// does not block other conversations.
struct SessionCache {
  Mutex mu;
  std::map<SessionKey, AttachmentSession> sessions AQ_GUARDED_BY(mu);
};

SessionCache& cache() {
  static SessionCache* c = new SessionCache();  // lives as long as the process
  return *c;
}

// The session answer as the service writes it.
struct SessionAnswer {
  std::string BaseURL;
  std::string Token;
  std::string Expires;
  std::string Conversation;
  int64_t MinBytes = 0;

  static const json::FieldTable<SessionAnswer>& jsonFields() {
    static const json::FieldTable<SessionAnswer> t{
        json::field("base_url", &SessionAnswer::BaseURL),
        json::field("token", &SessionAnswer::Token),
        json::field("expires_at", &SessionAnswer::Expires),
        json::field("conversation_id", &SessionAnswer::Conversation),
        json::field("min_bytes", &SessionAnswer::MinBytes),
    };
    return t;
  }
};

std::string serialise(const ParsedURL& u) {
  std::string out = u.scheme + "://";
  out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) out += ":" + u.port;
  out += u.path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<AttachmentSession> validSession(std::string_view body, const std::string& conversation) {
  auto invalid = [] { return Error::fixed(kErrInvalidAttachmentSession); };
  auto value = json::parseFirst(body);
  if (!value.ok()) return invalid();
  SessionAnswer a;
  if (!json::fromJSON(*value, a, json::kLenient).ok()) return invalid();
  auto url = parseURL(a.BaseURL);
  // A query or fragment is refused because paths are appended to this base: after "?a=1" the text
  // "/upload" would become part of the query.
  if (!url.ok() || url->scheme != "https" || url->host.empty() || url->hasUserinfo || url->hasQuery ||
      url->hasFragment) {
    return invalid();
  }
  // The answer must name the conversation that was asked for, otherwise its token would be cached
  // under the wrong key.
  if (a.Token.empty() || a.Conversation != conversation || a.MinBytes < 0) return invalid();
  auto expires = parseRFC3339(a.Expires);
  if (!expires.ok() || *expires <= systemClock().now()) return invalid();
  AttachmentSession s;
  s.BaseURL = serialise(*url);
  s.Token = a.Token;
  s.Expires = *expires;
  s.Conversation = a.Conversation;
  s.MinBytes = a.MinBytes;
  return s;
}

// An edge URL we are willing to send a session token to.
bool usableEndpoint(const std::string& url) {
  // Unlike the check on a session's base URL, this one lets a query through, since the upload and
  // content URLs carry one.
  auto u = parseURL(url);
  return u.ok() && u->scheme == "https" && !u->host.empty() && !u->hasUserinfo && !u->hasFragment;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Cancels a transfer that has gone quiet for too long. Arrivals only store a
// time; the watching thread reads it when the current deadline comes.
class IdleWatchdog {
 public:
  IdleWatchdog(std::shared_ptr<CancelToken> token, std::chrono::milliseconds idle)
      : token_(std::move(token)), idle_(idle) {
    // Must come before the thread starts: with last_ still 0 the first deadline could already lie
    // in the past and cancel the transfer at once.
    touch();
    thread_ = std::thread([this] { watch(); });
  }
  ~IdleWatchdog() {
    {
      // Set under the mutex so that the change cannot fall between the loop's test of stop_ and
      // its wait, where the notification would be lost.
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notifyAll();
    thread_.join();
  }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

 private:
  void watch() {
    MutexLock lock(mu_);
    while (!stop_) {
      // Recomputed after each wake-up. With a limit of 5 minutes and the last arrival at minute 4,
      // the thread wakes at minute 5, finds the new deadline at minute 9 and waits again.
      auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
      auto deadline = last + idle_;
      if (std::chrono::steady_clock::now() >= deadline) {
        token_->cancel();
        return;
      }
      cv_.waitUntil(mu_, deadline);
    }
  }

  std::shared_ptr<CancelToken> token_;
  std::chrono::milliseconds idle_;
  std::atomic<std::chrono::steady_clock::rep> last_{0};
  Mutex mu_;
  CondVar cv_;
  bool stop_ AQ_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The record of GET /v1/files/{id} as far as downloads need it.
struct FileRecord {
  std::string Conversation;
  std::string Storage;
  int64_t Version = 0;

  static const json::FieldTable<FileRecord>& jsonFields() {
    static const json::FieldTable<FileRecord> t{
        json::field("conversation_id", &FileRecord::Conversation),
        json::field("storage_location", &FileRecord::Storage),
        json::field("version", &FileRecord::Version),
    };
    return t;
  }
};

}  // namespace

Result<std::optional<AttachmentSession>> attachmentSession(const Client& client,
                                                           const std::string& conversation,
                                                           bool upload) {
  const Profile& p = client.profile();
  // Answered before the cache is touched and without any request.
  if (conversation.empty() || p.Token.empty()) return std::optional<AttachmentSession>();
  SessionKey key{client.serverURL(), p.DeviceID, p.InstanceID, conversation, sha256(p.Token), upload};
  TimePoint t = systemClock().now();
  std::optional<AttachmentSession> cached;
  {
    SessionCache& c = cache();
    MutexLock lock(c.mu);
    // Drops expired entries of all keys, so whatever find returns below is still valid at t and
    // the map does not keep dead sessions.
    std::erase_if(c.sessions, [t](const auto& entry) { return entry.second.Expires <= t; });
    auto it = c.sessions.find(key);
    if (it != c.sessions.end()) cached = it->second;
  }
  // An upload session with exactly two hours left is not reused. It stays in the map until the new
  // answer replaces it.
  if (cached && (!upload || cached->Expires - t > kUploadSessionReserve)) return cached;

  json::Value body = json::Value::object();
  body.set("conversation_id", conversation);
  if (upload) body.set("purpose", "upload");
  auto resp = client.request("POST", "/v1/attachment-sessions", json::write(body), "application/json",
                             [](http::Request& r) { r.successLimit = kAnswerLimit; });
  if (!resp.ok()) {
    const Error* api = resp.error().find(Error::Kind::Api);
    // This outcome is not cached, so the next call for the conversation asks the service again.
    if (api != nullptr && api->apiStatus() == 404) return std::optional<AttachmentSession>();
    return resp.error();
  }
  AQ_ASSIGN(AttachmentSession session, validSession(resp->body, conversation));
  {
    SessionCache& c = cache();
    MutexLock lock(c.mu);
    // Assigns over an existing entry, since an upload session that is too short to reuse may still
    // sit under this key. Of two threads that asked at the same time, the later one's session
    // stays.
    c.sessions.insert_or_assign(key, session);
  }
  return std::optional<AttachmentSession>(std::move(session));
}

void clearAttachmentSessionCache() {
  SessionCache& c = cache();
  MutexLock lock(c.mu);
  c.sessions.clear();
}

Result<std::size_t> VerifiedUploadReader::read(char* buf, std::size_t cap) {
  if (remaining_ <= 0) return std::size_t{0};
  // Never asks for more than was announced. With 10 bytes announced and a 4-byte buffer the reads
  // are 4, 4 and 2, even if the file has grown since.
  std::size_t want = static_cast<std::size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(cap)));
  AQ_ASSIGN(std::size_t n, file_.read(buf, want));
  // Ending short of the announced size is a change of the file as well.
  if (n == 0) return Error::fixed(kErrFileChangedDuringUpload);
  digest_.update(std::string_view(buf, n));
  remaining_ -= static_cast<int64_t>(n);
  if (remaining_ == 0) {
    // Checked before the last piece is handed out, so on a mismatch the transport is left short of
    // the announced length.
    if (digest_.finishHex() != want_) return Error::fixed(kErrFileChangedDuringUpload);
    verified_.store(true);
  }
  return n;
}

Result<MediaFile> uploadToEdge(const Client& client, const AttachmentSession& session,
                               const std::string& path, const std::string& expectedDigest,
                               TransferProgress* progress) {
  auto file = platform::openForReading(path);
  if (!file.ok()) return Error::fixed(kErrFileChangedBeforeUpload);
  auto info = file->info();
  // The checks use the opened file and not the path, so the size announced below belongs to the
  // file that is read.
  if (!info.ok() || info->type != platform::FileType::Regular || info->size < 1 ||
      info->size > static_cast<uint64_t>(kMaxTransferBytes)) {
    return Error::fixed(kErrFileChangedBeforeUpload);
  }
  std::string url = session.BaseURL + "/upload?name=" + escapeQueryComponent(platform::baseName(path));
  if (!usableEndpoint(url)) return Error::fixed(kErrInvalidAttachmentEndpoint);

  auto size = static_cast<int64_t>(info->size);
  // Shared between the body callback and this function, which asks it for verified() after the
  // transfer.
  auto reader = std::make_shared<VerifiedUploadReader>(std::move(file).value(), size, expectedDigest);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", bearer(session.Token)}};
  req.bodySource = [reader](char* buf, std::size_t cap) -> std::size_t {
    auto n = reader->read(buf, cap);
    // The largest size_t value tells the transport that the body failed. The reader's own error is
    // dropped here.
    return n.ok() ? *n : static_cast<std::size_t>(-1);
  };
  req.bodyLength = size;
  req.sendBufferSize = kTransferBufferBytes;
  req.timeout = kEdgeUploadTimeout;
  req.cancel = client.cancelToken();
  req.successLimit = kEdgeAnswerLimit;
  req.errorLimit = kErrorBodyLimit;
  // A redirect is taken as the answer and fails the status check below, so neither the file nor
  // the token follows it to another address.
  req.redirectIsAnswer = true;
  // Set after the last local check and just before the request, so it is also true when the
  // connection itself fails.
  if (progress != nullptr) progress->requestStarted = true;
  auto resp = http::perform(req);
  if (!resp.ok()) return Error::fixed(kErrServiceRequestFailed);
  if (resp->status < 200 || resp->status > 299) return Error::fixed(kErrEdgeUploadNotConfirmed);
  if (!reader->verified()) return Error::fixed(kErrFileChangedWhileUploading);

  MediaFile out;
  auto value = json::parseFirst(resp->body);
  // A success status alone does not confirm the upload: without an id, a name and a version of at
  // least 1 the caller would have nothing to refer to the file by.
  if (!value.ok() || !json::fromJSON(*value, out, json::kLenient).ok() || out.ID.empty() ||
      out.Name.empty() || out.Version < 1) {
    return Error::fixed(kErrInvalidAttachmentMetadata);
  }
  return out;
}

Result<std::optional<EdgeFile>> openEdgeFile(const Client& client, const std::string& fileID,
                                             int64_t version) {
  const std::string escaped = escapePathSegment(fileID);
  FileRecord record;
  AQ_TRY(client.jsonInto("GET", "/v1/files/" + escaped, nullptr, record));
  // With current version 3, a request for 0 or 3 counts as current, while a request for 2 leaves
  // the decision to the history.
  if (version == 0) version = record.Version;
  const bool current = version == record.Version;
  // The record's location is trusted for the current version only; for another version it says
  // nothing, so the history is asked.
  if (current && record.Storage != kEdgeStorage) return std::optional<EdgeFile>();

  AttachmentDownloadInfo info;
  Status history = client.jsonInto(
      "GET", "/v1/history/files/" + escaped + "?version=" + std::to_string(version) + "&variant=original",
      nullptr, info);
  if (!history.ok()) {
    const Error* api = history.error().find(Error::Kind::Api);
    // An older version the history does not know is the service's to serve.
    if (!current && api != nullptr && api->apiStatus() == 404) return std::optional<EdgeFile>();
    // For the current version even a 404 is an error, because the record has just placed it on the
    // edge.
    return history.error();
  }
  if (info.Storage == kEdgeStorage) {
    AQ_ASSIGN(std::optional<AttachmentSession> session, attachmentSession(client, record.Conversation, false));
    if (!session) return Error::fixed(kErrAttachmentEdgeUnavailable);
    std::string url = session->BaseURL + "/files/" + escaped + "/content?version=" + std::to_string(version);
    if (!usableEndpoint(url)) return Error::fixed(kErrInvalidAttachmentEndpoint);
    return std::optional<EdgeFile>(EdgeFile{std::move(url), session->Token, std::move(info)});
  }
  // The record places the current version on the edge and the history elsewhere. Neither is
  // preferred; the download fails.
  if (current && record.Storage == kEdgeStorage) return Error::fixed(kErrConflictingAttachmentMetadata);
  return std::optional<EdgeFile>();
}

Status fetchEdgeFile(const Client& client, const EdgeFile& file,
                     const std::function<Status(std::string_view)>& sink) {
  const auto& parent = client.cancelToken();
  // A child token lets the watchdog cancel this transfer alone, while cancelling the client's
  // token is meant to reach it too.
  std::shared_ptr<CancelToken> cancel = parent ? parent->child() : std::make_shared<CancelToken>();
  http::Request req;
  req.url = file.url;
  req.headers = {{"Authorization", bearer(file.token)}};
  req.timeout = std::chrono::milliseconds(0);
  req.cancel = cancel;
  req.errorLimit = kErrorBodyLimit;
  req.redirectIsAnswer = true;
  req.receiveBufferSize = kTransferBufferBytes;
  std::optional<Error> sinkError;
  IdleWatchdog watchdog(cancel, std::chrono::milliseconds(gIdleMillis.load()));
  req.onBody = [&](std::string_view chunk) {
    // Touched before the sink runs, so time spent inside the sink counts towards the idle limit.
    watchdog.touch();
    Status s = sink(chunk);
    if (s.ok()) return true;
    sinkError = s.error();
    return false;
  };
  auto resp = http::perform(req);
  // Looked at first, because a refusing sink also ends the request and its own error says more
  // than a general request failure.
  if (sinkError) return *sinkError;
  if (!resp.ok()) return Error::fixed(kErrServiceRequestFailed);
  // Even 206 is refused, since a partial body would not be the whole file.
  if (resp->status != 200) return Error::api(static_cast<int>(resp->status), "edge_download_failed");
  return Status::success();
}

void setEdgeIdleTimeout(std::chrono::milliseconds idle) { gIdleMillis.store(idle.count()); }

}  // namespace aq
