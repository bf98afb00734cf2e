#include "client/base/http.h"

#include "client/base/encoding.h"
#include "client/base/mutex.h"

#include <curl/curl.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace aq::http {

const ErrorIdentity kRedirectRefused{"redirects are disabled; configure the canonical service URL"};
const ErrorIdentity kCancelled{"request cancelled"};
const ErrorIdentity kTimedOut{"request timed out"};

namespace {

// Where the system keeps its trusted certificates in a store of its own
// rather than in the bundle file the TLS library reads.
#ifdef _WIN32
constexpr bool kSystemCertificateStore = true;
#else
constexpr bool kSystemCertificateStore = false;
#endif

// A CA file or directory the user names in the environment, as UTF-8 (what
// OpenSSL opens paths by); "" when unset. Windows keeps the environment in
// UTF-16, and the C library's narrow copy of it is in the ANSI code page,
// which cannot hold every path: the value is read wide. (This floor sits
// below the platform layer, so it reads the variable itself.)
std::string namedTrustLocation(const char* name) {
#ifdef _WIN32
  const std::wstring wideName(name, name + std::strlen(name));  // the names are ASCII
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring wide(n, L'\0');
  n = ::GetEnvironmentVariableW(wideName.c_str(), wide.data(), n);
  if (n == 0 || n >= wide.size()) return {};
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
#else
  const char* value = std::getenv(name);
  return value ? value : "";
#endif
}

// A server that keeps sending header lines must not grow our memory.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters: what a method or a header name may contain.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

bool isSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class Global {
 public:
  static Global& get() {
    // Never destroyed: easy handles still parked in thread-local multi
    // handles may refer to the share while the process exits.
    static Global* g = new Global();
    return *g;
  }
  CURLSH* share() const { return share_; }

 private:
  Global() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Global::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Global::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Only DNS answers and TLS sessions: this curl's shared connection cache
    // is not safe across threads.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Global*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Global*>(self)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CURLSH* share_ = nullptr;
  // Plain mutexes: curl locks and unlocks them through two callbacks, a
  // protocol the thread-safety analysis cannot follow, and they guard curl's
  // data, not ours.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// One multi handle per thread keeps that thread's connections alive between
// requests.
struct ThreadMulti {
  CURLM* multi = nullptr;
  bool busy = false;
  ThreadMulti() : multi(curl_multi_init()) {}
  ~ThreadMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
};

// Wakes the waiting thread on cancellation; the callback may still run after
// the transfer ended, so it only touches the multi handle while `active`.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  Mutex mu;
  CURLM* const multi;
  bool active AQ_GUARDED_BY(mu) = true;
  void wake() {
    MutexLock lock(mu);
    if (active) curl_multi_wakeup(multi);
  }
  void retire() {
    MutexLock lock(mu);
    active = false;
  }
};

// Loopback traffic is never sent through a proxy, whatever the environment says.
bool urlIsLoopback(const std::string& url) {
  auto parsed = parseURL(url);
  return parsed.ok() && isLoopbackHost(parsed->host);
}

struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool downloadAborted = false;
  bool uploadFailed = false;
  bool sourceEnded = false;
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');

  long currentStatus() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
  }
  std::size_t header(std::string_view line) {
    headerBytes += line.size();
    if (headerBytes > kMaxHeaderBytes) {
      headersTooLarge = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) {
      // A new status line: interim (1xx) answers' headers are not the answer's.
      resp.headers.clear();
      return line.size();
    }
    std::string_view content = trim(line);
    if (content.empty()) return line.size();
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      // Folded continuation of the previous header.
      auto& last = resp.headers.back().value;
      if (!last.empty()) last += ' ';
      last += content;
      return line.size();
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return line.size();
    resp.headers.push_back(
        Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
    return line.size();
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->write(std::string_view(data, size * n));
  }
  std::size_t write(std::string_view chunk) {
    long status = currentStatus();
    bool success = status >= 200 && status < 300;
    if (success && req->onBody) {
      if (!req->onBody(chunk)) {
        downloadAborted = true;
        return 0;
      }
      return chunk.size();
    }
    if (success && req->discardSuccessBody) return chunk.size();
    std::size_t limit = success ? req->successLimit : req->errorLimit;
    std::size_t room = limit - std::min(limit, resp.body.size());
    if (chunk.size() > room) {
      resp.body.append(chunk.data(), room);
      resp.truncated = true;
      return 0;  // stops the transfer; perform() reports the bytes kept
    }
    resp.body.append(chunk);
    return chunk.size();
  }

  // Fills curl's buffer as far as the source goes: each piece handed back
  // goes out as a send of its own, and on Windows a send costs far more than
  // a call of the source. The source is never asked again once it has ended.
  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t cap = size * n;
    std::size_t filled = 0;
    while (filled < cap && !t->sourceEnded) {
      std::size_t got = t->req->bodySource(buf + filled, cap - filled);
      if (got == static_cast<std::size_t>(-1) || got > cap - filled) {
        t->uploadFailed = true;
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) t->sourceEnded = true;
      filled += got;
    }
    return filled;
  }
};

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Status appendHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return Error::plain("out of memory building request headers");
  (void)list.release();
  list.reset(next);
  return Status::success();
}

Result<Slist> buildHeaders(const Request& req) {
  Slist list;
  for (const Header& h : req.headers) {
    if (!isToken(h.name) || !isSafeValue(h.value)) {
      return Error::plain("invalid request header: " + (isToken(h.name) ? h.name : std::string("(name)")));
    }
    // curl reads "Name:" as "remove Name"; "Name;" sends it with an empty value.
    AQ_TRY(appendHeader(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value));
  }
  if (!hasHeader(req.headers, "Expect")) AQ_TRY(appendHeader(list, "Expect:"));
  bool sendsBody = req.bodySource || req.body.has_value();
  if (sendsBody && !hasHeader(req.headers, "Content-Type")) AQ_TRY(appendHeader(list, "Content-Type:"));
  return list;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

void configure(CURL* e, const Request& req, Transfer& t, curl_slist* headers) {
  curl_easy_setopt(e, CURLOPT_SHARE, Global::get().share());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A CA file or directory the user names replaces the default trust; the
  // default on Windows is the system's certificate store, as it is for every
  // other program there (the library carries no bundle of its own).
  // (curl copies the strings it is given.)
  const std::string caFile = namedTrustLocation("SSL_CERT_FILE");
  const std::string caDir = namedTrustLocation("SSL_CERT_DIR");
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
  if (caFile.empty() && caDir.empty() && kSystemCertificateStore) {
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (urlIsLoopback(req.url)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, req.timeout.count())));

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.receiveBufferSize > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBufferSize));
  if (req.sendBufferSize > 0) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(req.sendBufferSize));

  if (req.bodySource) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.bodyLength) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.bodyLength));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// How long the loop may wait for its sockets. Windows sockets signal
// "writable" only once after a send would have blocked, so a wakeup for more
// of the body may never come: while the body is going out (all of a known
// length not yet sent, or no answer yet to a chunked one) the wait is no
// longer than a millisecond, and none (0) right after a step that sent some.
int pollTimeoutMs(CURL* easy, bool sendsBody, curl_off_t& lastSent) {
  constexpr int kIdleCapMs = 1000;  // curl shortens it to its own next timer
  if (!sendsBody) return kIdleCapMs;
  curl_off_t total = -1;
  curl_off_t sent = 0;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const bool bodyOut = total >= 0 ? sent >= total : status != 0;
  if (bodyOut) return kIdleCapMs;
  const bool progressed = sent != lastSent;
  lastSent = sent;
  return progressed ? 0 : 1;
}

// Drives one transfer on `multi` to its end or to cancellation.
// Returns the transfer's result code; sets `cancelled` instead when the token fired.
Result<CURLcode> drive(CURLM* multi, CURL* easy, bool sendsBody, const std::shared_ptr<CancelToken>& cancel,
                       bool& cancelled) {
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return Error::plain(curl_multi_strerror(mc));

  auto waker = std::make_shared<Waker>(multi);
  uint64_t hook = 0;
  if (cancel) hook = cancel->onCancel([waker] { waker->wake(); });

  std::optional<CURLcode> done;
  std::optional<Error> failure;
  curl_off_t lastSent = 0;
  while (!done) {
    if (cancel && cancel->cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = Error::plain(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
    }
    if (done) break;
    const int waitMs = pollTimeoutMs(easy, sendsBody, lastSent);
    // After a step that sent some of the body the socket may well take more:
    // straight to the next step, as a wait (even of no time) costs several
    // system calls on Windows.
    if (waitMs == 0) continue;
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      failure = Error::plain(curl_multi_strerror(mc));
      break;
    }
  }

  if (cancel) cancel->remove(hook);
  waker->retire();
  curl_multi_remove_handle(multi, easy);
  if (failure) return *failure;
  return done.value_or(CURLE_OK);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<Response> perform(const Request& req) {
  if (!isToken(req.method)) return Error::plain("invalid request method");
  if (req.cancel && req.cancel->cancelled()) return Error::fixed(kCancelled);
  Global::get();

  AQ_ASSIGN(Slist headers, buildHeaders(req));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::plain("cannot create a transfer");

  Transfer t;
  t.req = &req;
  t.easy = easy.get();
  configure(easy.get(), req, t, headers.get());

  // A perform() started from inside a callback of another one on this thread
  // cannot reuse the busy multi handle (curl forbids re-entry), so it gets its
  // own for the occasion.
  thread_local ThreadMulti threadMulti;
  std::unique_ptr<ThreadMulti> nested;
  ThreadMulti* tm = &threadMulti;
  if (tm->busy) {
    nested = std::make_unique<ThreadMulti>();
    tm = nested.get();
  }
  if (!tm->multi) return Error::plain("cannot create a transfer");
  tm->busy = true;
  bool cancelled = false;
  const bool sendsBody = req.bodySource || req.body.has_value();
  Result<CURLcode> rc = drive(tm->multi, easy.get(), sendsBody, req.cancel, cancelled);
  tm->busy = false;

  if (cancelled) return Error::fixed(kCancelled);
  if (!rc.ok()) return rc.error();
  CURLcode code = *rc;
  if (t.downloadAborted) return Error::plain("download aborted");
  if (t.uploadFailed) return Error::plain("upload aborted");
  if (t.headersTooLarge) return Error::plain("response headers too large");
  if (code == CURLE_OPERATION_TIMEDOUT) return Error::fixed(kTimedOut);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.resp.truncated)) {
    return Error::plain(t.errbuf[0] != '\0' ? std::string(t.errbuf.c_str()) : curl_easy_strerror(code));
  }

  t.resp.status = t.currentStatus();
  if (t.resp.status >= 300 && t.resp.status < 400 && t.resp.header("Location") && !req.redirectIsAnswer) {
    return Error::fixed(kRedirectRefused);
  }
  return std::move(t.resp);
}

}  // namespace aq::http
