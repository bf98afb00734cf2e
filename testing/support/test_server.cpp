#include "testing/support/test_server.h"

// Boost 1.74 asio under C++20 needs <utility> ahead of its own headers.
#include <utility>

// Beast 1.74's parser trips g++ 12's -Wmaybe-uninitialized under the
// sanitizer build (a false alarm inside boost::optional).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/support/test_ca.h"

namespace aq::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr int kThreads = 4;
// 64 KiB, the capacity reserved for each connection's read buffer.
constexpr std::size_t kReadBytes = 64u << 10;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

// Returns the first match when a name was added more than once; count tells how many there are.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const Field& f : fields_) n += equalsIgnoreCase(f.name, name) ? 1 : 0;
  return n;
}

std::string patternBytes(uint64_t offset, std::size_t n) {
  // Position-dependent with a long period, so a shifted or dropped chunk shows.
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t p = offset + i;
    // The two divisions shift the alphabet by one letter every 26 and every 677 bytes. Offset 0
    // gives 'a', but offset 26 gives (26 + 1 + 0) % 26 = 1, 'b'. Each byte depends on its offset
    // alone, so a body made in pieces equals one made at once.
    out[i] = static_cast<char>('a' + (p + p / 26 + p / 677) % 26);
  }
  return out;
}

namespace {

Reply typedReply(int status, const char* contentType, std::string body) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

}  // namespace

Reply Reply::json(int status, std::string body) { return typedReply(status, "application/json", std::move(body)); }

Reply Reply::text(int status, std::string body) { return typedReply(status, "text/plain", std::move(body)); }

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty segments, so "/a//b" gives "a", "", "b" and "/a/" gives "a", "". The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Decodes the whole text or nothing: a '%' without two hex digits after it makes the result
// nullopt. "%2F" gives 2 * 16 + 15 = 47, a slash.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the test is 0 + 2 >= 2, so it is refused
      // before text[2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns the decoded parameters from left to right. An empty vector is a match without
// parameters; nullopt is no match.
std::optional<std::vector<std::string>> matchPathPattern(std::string_view pattern, std::string_view path) {
  if (!pattern.starts_with('/') || !path.starts_with('/')) return std::nullopt;
  auto want = splitSegments(pattern);
  // Splitting comes before decoding, so an encoded slash stays inside its parameter: "a%2Fb" is
  // one segment and gives "a/b".
  auto got = splitSegments(path);
  if (want.size() != got.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The size test keeps front() and back() off an empty segment. The name between the braces is
    // not used; parameters are known by position.
    if (want[i].size() >= 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (got[i].empty()) return std::nullopt;
      auto decoded = percentDecode(got[i]);
      if (!decoded || decoded->empty()) return std::nullopt;
      params.push_back(std::move(*decoded));
    } else if (want[i] != got[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// Keeps the order and repeated keys. A key without '=' gets an empty value, and a pair that does
// not decode is dropped without affecting the others.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// What connections share: the routes and the record of requests.
struct Core {
  // Guards all the members below. Server threads and the test's thread both use them.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::string, Handler> prefixes;
  std::vector<ReceivedRequest> recorded;
  std::size_t accepted = 0;
  bool stopped = false;

  // Tries the exact method and path first, then the longest matching prefix, for which the method
  // does not count.
  Reply dispatch(const ReceivedRequest& req) {
    // The handler is copied under the lock and called after it is released, so a slow handler does
    // not hold up other connections and may itself call requests() or on().
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler is looked up, so requests that end in 404 or 500 are listed
      // too.
      recorded.push_back(req);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        handler = it->second;
      } else {
        std::size_t best = 0;
        for (const auto& [prefix, h] : prefixes) {
          // The first match is taken whatever its length, which lets an empty prefix serve as a
          // catch-all although best starts at 0.
          if (req.path.starts_with(prefix) && (!handler || prefix.size() > best)) {
            handler = h;
            best = prefix.size();
          }
        }
      }
    }
    if (!handler) return Reply::json(404, R"({"error":{"code":"not_found"}})");
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("test handler threw: ") + e.what());
    }
  }
};

}  // namespace

struct TestServer::Impl {
  Tls tls;
  Core core;
  // Optional so that stop() can tear them down in order: connections (held
  // by pending handlers) go with the io_context, after the threads are joined.
  std::optional<net::io_context> ioc;
  std::optional<ssl::context> sslCtx;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

// One connection, over a plain socket or a TLS stream. Each step starts one asynchronous operation
// whose callback holds a shared_ptr to the session; once no step is pending, the session is
// destroyed. The socket's executor is a strand, which the timer shares, so callbacks of one
// session never overlap and its fields need no lock.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Core& server, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {
    // Beast reads as much as the buffer has room for (up to 64 KiB), and a
    // buffer left to grow by itself stays near its first 512 bytes: a large
    // body would then arrive in tens of thousands of reads, each of them a
    // round trip through the Wine server on Windows.
    buffer_.reserve(kReadBytes);
  }

  // Must be called on an object already owned by a shared_ptr, hence not from the constructor:
  // shared_from_this needs that owner.
  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      readHeader();
    } else {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->readHeader();
      });
    }
  }

 private:
  void readHeader() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(64u << 10);
    // Lifts Beast's default limit for request bodies, which would make large uploads fail.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->close();
                               self->afterHeader();
                             });
  }

  void afterHeader() {
    auto expect = parser_->get().find(bhttp::field::expect);
    if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
      // Static because the asynchronous write reads the text after this function has returned.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle();
    });
  }

  void handle() {
    auto& msg = parser_->get();
    ReceivedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    // The body is moved, not copied. The parser is replaced before the next request, and the lines
    // below need only the method and the headers.
    req.body = std::move(msg.body());
    head_ = req.method == "HEAD";
    keepAlive_ = msg.keep_alive();

    reply_ = server_.dispatch(req);
    // A reply can close a connection the client wanted to keep, but cannot keep one the client
    // wants closed.
    if (reply_.close) keepAlive_ = false;
    after(reply_.delay, &Session::answer);
  }

  // Runs next after a pause, without holding a server thread meanwhile.
  void after(std::chrono::milliseconds pause, void (Session::*next)()) {
    // Without a pause the step runs at once on the same stack. This does not pile up over a long
    // body, because an asynchronous write lies between two chunks.
    if (pause.count() <= 0) return (this->*next)();
    timer_.expires_after(pause);
    timer_.async_wait([self = this->shared_from_this(), next](beast::error_code ec) {
      if (ec) return self->close();
      ((*self).*next)();
    });
  }

  // Chooses the framing: a known length for generatedBytes, chunked for a stream, else the length
  // of the body. generatedBytes wins if both it and a stream are set.
  void answer() {
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply_.status));
    // insert keeps fields of the same name side by side, so a reply can send a header several
    // times.
    for (const auto& f : reply_.headers) res.insert(f.name, f.value);
    res.keep_alive(keepAlive_);
    if (reply_.generatedBytes) {
      res.content_length(*reply_.generatedBytes);
    } else if (reply_.stream) {
      res.chunked(true);
    } else if (bodyAllowed()) {
      res.content_length(reply_.body.size());
    }
    // The head goes out as text so that the body can follow in any framing.
    std::ostringstream head;
    head << res.base();
    out_ = head.str();
    sent_ = 0;
    first_ = true;
    if (!reply_.generatedBytes && !reply_.stream) {
      // A HEAD request gets the same Content-Length as a GET would, but no body.
      if (!head_ && bodyAllowed()) out_ += reply_.body;
      writeOut(true);
      return;
    }
    // For HEAD the head is the last write; otherwise the chunks follow.
    writeOut(head_);
  }

  // Responses with a 1xx, 204 or 304 status have no body, and answer() adds no Content-Length for
  // them.
  bool bodyAllowed() const { return reply_.status >= 200 && reply_.status != 204 && reply_.status != 304; }

  // Writes out_, then either finishes the answer or produces the next chunk.
  void writeOut(bool last) {
    // out_ must stay unchanged until the callback runs, since the write reads straight from it;
    // the next chunk is therefore made only there.
    net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (last) return self->finished();
      self->paceNextChunk();
    });
  }

  // chunkDelay separates chunks, so the first one goes out without it.
  void paceNextChunk() { after(first_ ? std::chrono::milliseconds(0) : reply_.chunkDelay, &Session::nextChunk); }

  void nextChunk() {
    first_ = false;
    if (reply_.generatedBytes) {
      uint64_t left = *reply_.generatedBytes - sent_;
      // At least 1, so a chunk size of 0 still makes progress. With 10 bytes and a chunk size of 4
      // the writes are 4, 4 and 2, and the third is marked as last.
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, std::max<std::size_t>(1, reply_.chunkSize)));
      // Reached when zero bytes were asked for: the head has gone out and nothing follows.
      if (n == 0) return finished();
      out_ = patternBytes(sent_, n);
      sent_ += n;
      writeOut(sent_ == *reply_.generatedBytes);
      return;
    }
    std::optional<std::string> chunk;
    // Empty pieces are skipped because a chunk of size 0 would end the body early.
    do {
      chunk = reply_.stream();
    } while (chunk && chunk->empty());
    if (!chunk) {
      out_ = "0\r\n\r\n";
      writeOut(true);
      return;
    }
    // The size is in hex: 26 bytes go out as "1a", a line break, the data and another line break.
    out_ = hex(chunk->size()) + "\r\n" + *chunk + "\r\n";
    writeOut(false);
  }

  void finished() {
    if (!keepAlive_) return close();
    readHeader();
  }

  void close() {
    // Errors are ignored, as the peer may have disconnected already. No new operation starts here,
    // so the session ends when the current callback lets go of it.
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Core& server_;
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Reply reply_;
  std::string out_;
  uint64_t sent_ = 0;
  bool first_ = true;
  bool head_ = false;
  bool keepAlive_ = true;
};

}  // namespace

void TestServer::Impl::accept() {
  // The strand becomes the new socket's executor and keeps that connection's callbacks in sequence
  // while the threads serve others.
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      {
        std::lock_guard<std::mutex> lock(core.mu);
        // Counts TCP connections, before any TLS handshake, so one whose handshake fails is
        // included.
        ++core.accepted;
      }
      // Answers go out as written: with Nagle's algorithm a TLS answer in
      // two records waits for the client's delayed acknowledgement (about
      // 40 ms), which would hide every difference between clients.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (sslCtx) {
        std::make_shared<Session<ssl::stream<tcp::socket>>>(core, std::move(socket), *sslCtx)->start();
      } else {
        std::make_shared<Session<tcp::socket>>(core, std::move(socket))->start();
      }
    }
    // Accepts again even after an error with one connection; this pending accept also keeps run()
    // from returning for lack of work.
    accept();
  });
}

TestServer::TestServer(Tls tls, uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tls = tls;
  s.ioc.emplace(kThreads);
  if (tls != Tls::None) {
    const TestCa& ca = TestCa::shared();
    const CertKey& ck = tls == Tls::Trusted ? ca.server() : ca.untrusted();
    s.sslCtx.emplace(ssl::context::tls_server);
    s.sslCtx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    s.sslCtx->use_certificate_chain(net::buffer(ck.certPem));
    s.sslCtx->use_private_key(net::buffer(ck.keyPem), ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  s.acceptor.emplace(*s.ioc);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->set_option(net::socket_base::reuse_address(true));
  s.acceptor->bind(endpoint);
  s.acceptor->listen(net::socket_base::max_listen_connections);
  // Read back from the socket because port 0 lets the system choose a free one.
  s.port = s.acceptor->local_endpoint().port();
  // The accept is queued before the threads start; with nothing to do, run() would return at once.
  s.accept();
  for (int i = 0; i < kThreads; ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc->run();
          return;
        } catch (const std::exception&) {
          // A failed connection must not take the server down; keep serving.
        }
      }
    });
  }
}

TestServer::~TestServer() { stop(); }

uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url() const {
  return std::string(impl_->tls == Tls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  impl_->core.routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::onPrefix(std::string prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  impl_->core.prefixes[std::move(prefix)] = std::move(handler);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  return impl_->core.recorded;
}

void TestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  impl_->core.recorded.clear();
}

std::size_t TestServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  return impl_->core.accepted;
}

// Can be called repeatedly; the destructor calls it as well. It must not run on a server thread,
// since a thread cannot join itself.
void TestServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.core.mu);
    if (s.core.stopped) return;
    s.core.stopped = true;
  }
  s.ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  // The acceptor uses the io_context, so it has to go first.
  s.acceptor.reset();
  // Destroys the connections still waiting in handlers, then the context.
  s.ioc.reset();
  s.sslCtx.reset();
}

}  // namespace aq::testing
