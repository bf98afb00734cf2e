#include "client/credentials/loopback_server.h"

// Boost 1.74 asio under C++20 needs <utility> ahead of its own headers.
#include <utility>

// Beast 1.74's parser trips g++ 12's -Wmaybe-uninitialized under the
// sanitizer build (a false alarm inside boost::optional).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <thread>

#include "client/base/encoding.h"
#include "client/base/mutex.h"
#include "client/base/text.h"
#include "client/platform/served_socket.h"

namespace aq::credentials {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      auto byte = hexDecode(text.substr(i + 1, 2));
      if (!byte) return std::nullopt;
      out += *byte;
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> LoopbackRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> LoopbackRequest::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

LoopbackResponse LoopbackResponse::text(int status, std::string body) {
  LoopbackResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

namespace {

class Connection;

}  // namespace

struct LoopbackServer::Core : std::enable_shared_from_this<LoopbackServer::Core> {
  LoopbackLimits limits;
  LoopbackHandler handler;
  net::io_context acceptorContext;
  tcp::acceptor acceptor{acceptorContext};
  net::steady_timer retryTimer{acceptorContext};
  // Accepted sockets belong to this context, which never runs: their I/O is
  // blocking calls on their own threads, and a context that did run would
  // be woken by every byte they receive.
  net::io_context socketContext;
  uint16_t port = 0;
  // Touched only on the serving thread.
  beast::error_code acceptError;

  mutable Mutex mu;
  CondVar drained;
  bool stopping AQ_GUARDED_BY(mu) = false;
  bool served AQ_GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Connection>> connections AQ_GUARDED_BY(mu);

  // The same as `stopping`, for the connections' answers without the mutex.
  std::atomic<bool> stopFlag{false};

  bool isStopping() const { return stopFlag.load(); }
  void accept();
  void finished(const std::shared_ptr<Connection>& conn);
};

namespace {

// One accepted connection, served with blocking calls on a thread of its
// own; the handler runs there too. Every wait is given what is left of the
// deadline of the phase it is in, so the limits hold without a timer.
class Connection {
 public:
  Connection(std::shared_ptr<LoopbackServer::Core> core, tcp::socket socket)
      : core_(std::move(core)), socket_(std::move(socket)), io_(static_cast<std::intptr_t>(socket_.native_handle())) {}

  void run() {
    io_.prepare();
    // The first request's time starts at the accept.
    requestStart_ = SteadyClock::now();
    while (serveRequest() && waitNext()) {
    }
    close();
  }

  // From another thread: close now unless a request is under way, in which
  // case its answer is the last.
  void drain() {
    MutexLock lock(mu_);
    draining_ = true;
    if (!busy_ && !closed_) io_.shutdown();
  }

  // From another thread: close whatever is happening; a handler that is
  // running finishes, but its answer is not sent.
  void cut() {
    cut_ = true;
    MutexLock lock(mu_);
    if (!closed_) io_.shutdown();
  }

 private:
  const LoopbackLimits& limits() const { return core_->limits; }

  void close() {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Receives what the peer sent next, waiting at most `timeout`. False when
  // nothing came: time out, the peer's close, a shutdown or an error.
  bool receive(std::chrono::microseconds timeout) {
    auto got = io_.receive(static_cast<char*>(buffer_.prepare(kReadChunk).data()), kReadChunk, timeout);
    if (!got || got->bytes == 0) return false;
    buffer_.commit(got->bytes);
    return true;
  }

  bool receiveBy(SteadyClock::time_point deadline) {
    return receive(std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()));
  }

  // Waits for the first byte of the next request on a kept-alive connection.
  bool waitNext() {
    {
      MutexLock lock(mu_);
      if (draining_ || cut_) return false;
    }
    if (buffer_.size() == 0 && !receive(limits().idle)) return false;
    requestStart_ = SteadyClock::now();
    return true;
  }

  // Feeds the parser what is buffered; `used` gets what it took. False on
  // a fault in the request (in ec).
  bool feed(beast::error_code& ec, std::size_t& used) {
    ec = {};
    used = 0;
    if (buffer_.size() == 0) return true;
    used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    return !ec;
  }

  // Reads, handles and answers one request; false when the connection ends.
  bool serveRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits().headerBytes, UINT32_MAX)));
    parser_->body_limit(limits().bodyBytes);
    const auto headerDeadline = requestStart_ + std::min(limits().headerRead, limits().requestRead);
    beast::error_code ec;
    std::size_t headerUsed = 0;
    // Not eager: the parser stops at the end of the header, so what it used
    // by then is the header's size.
    for (std::size_t used = 0;;) {
      if (!feed(ec, used)) break;
      headerUsed += used;
      if (parser_->is_header_done()) break;
      if (!receiveBy(headerDeadline)) return false;
    }
    // The parser bounds the request line and the fields each; the cap is on
    // both together.
    if (!ec && headerUsed > limits().headerBytes) ec = bhttp::error::header_limit;
    writeDeadline_ = SteadyClock::now() + limits().write;
    if (ec == bhttp::error::header_limit) {
      parser_.reset();
      answer(LoopbackResponse::text(431, "431 Request Header Fields Too Large"), true);
      return false;
    }
    // A declared length beyond the cap fails only once every field is in.
    bool bodyTooLarge = ec == bhttp::error::body_limit;
    if (ec && !bodyTooLarge) return false;
    {
      MutexLock lock(mu_);
      // A stop that came before the header was complete has closed the
      // socket already.
      if (draining_ || closed_) return false;
      busy_ = true;
    }
    if (!bodyTooLarge && !parser_->is_done()) {
      const auto bodyDeadline = requestStart_ + limits().requestRead;
      // A client that waits for leave to send its body (curl does, above 1
      // KiB) gets it at once rather than after its own pause.
      if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue") && buffer_.size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto sent = io_.sendAll(kContinue.data(), kContinue.size(), bodyDeadline);
        if (!sent || !*sent) return false;
      }
      parser_->eager(true);
      for (std::size_t used = 0;;) {
        if (!feed(ec, used) || parser_->is_done()) break;
        if (!receiveBy(bodyDeadline)) return false;
      }
      if (ec == bhttp::error::body_limit) {
        bodyTooLarge = true;
      } else if (ec) {
        return false;
      }
    }
    return dispatch(bodyTooLarge);
  }

  bool dispatch(bool bodyTooLarge) {
    const auto& msg = parser_->get();
    LoopbackRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.bodyTooLarge = bodyTooLarge;
    if (!bodyTooLarge) req.body = msg.body();
    bool keepAlive = msg.keep_alive() && !bodyTooLarge;
    // The request's bytes (a token, a secret-bearing body) go as soon as the
    // answer no longer needs them.
    parser_.reset();
    LoopbackResponse res;
    try {
      res = core_->handler(req);
    } catch (const std::exception&) {
      res = LoopbackResponse::text(500, "500 Internal Server Error");
    } catch (...) {
      res = LoopbackResponse::text(500, "500 Internal Server Error");
    }
    return answer(std::move(res), !keepAlive);
  }

  // Sends the answer; true when the connection stays open for another
  // request.
  bool answer(LoopbackResponse res, bool closeAfter) {
    if (cut_ || SteadyClock::now() >= writeDeadline_) return false;
    {
      MutexLock lock(mu_);
      closeAfter = closeAfter || draining_ || core_->isStopping();
    }
    bhttp::response<bhttp::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) response.insert(name, value);
    response.body() = std::move(res.body);
    response.keep_alive(!closeAfter);
    response.prepare_payload();
    // The whole answer in one buffer, so that it goes in one send.
    std::string bytes;
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      std::size_t taken = 0;
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) bytes.append(static_cast<const char*>(b.data()), b.size());
        taken = beast::buffer_bytes(buffers);
      });
      if (!ec) serializer.consume(taken);
    }
    if (ec) return false;
    auto sent = io_.sendAll(bytes.data(), bytes.size(), writeDeadline_);
    MutexLock lock(mu_);
    busy_ = false;
    return sent && *sent && !closeAfter && !draining_;
  }

  static constexpr std::size_t kReadChunk = 8192;

  std::shared_ptr<LoopbackServer::Core> core_;
  tcp::socket socket_;
  platform::ServedSocket io_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  SteadyClock::time_point requestStart_;
  SteadyClock::time_point writeDeadline_;
  std::atomic<bool> cut_{false};

  Mutex mu_;
  bool busy_ AQ_GUARDED_BY(mu_) = false;
  bool draining_ AQ_GUARDED_BY(mu_) = false;
  bool closed_ AQ_GUARDED_BY(mu_) = false;
};

bool transientAcceptError(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory || ec == net::error::try_again ||
         ec == net::error::connection_reset;
}

}  // namespace

void LoopbackServer::Core::accept() {
  acceptor.async_accept(socketContext, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->isStopping() || !self->acceptor.is_open()) return;
      if (transientAcceptError(ec)) {
        // Out of descriptors or a peer that gave up: try again shortly
        // rather than end the service.
        self->retryTimer.expires_after(std::chrono::milliseconds(20));
        self->retryTimer.async_wait([self](beast::error_code) {
          if (!self->isStopping()) self->accept();
        });
        return;
      }
      self->acceptError = ec;
      beast::error_code ignored;
      self->acceptor.close(ignored);
      return;
    }
    std::shared_ptr<Connection> conn;
    {
      MutexLock lock(self->mu);
      if (!self->stopping && self->connections.size() < self->limits.maxConnections) {
        conn = std::make_shared<Connection>(self, std::move(socket));
        self->connections.insert(conn);
      }
    }
    if (conn) {
      try {
        std::thread([self, conn] {
          conn->run();
          self->finished(conn);
        }).detach();
      } catch (const std::exception&) {
        self->finished(conn);
      }
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    if (!self->isStopping()) self->accept();
  });
}

void LoopbackServer::Core::finished(const std::shared_ptr<Connection>& conn) {
  MutexLock lock(mu);
  connections.erase(conn);
  if (connections.empty()) drained.notifyAll();
}

LoopbackServer::LoopbackServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(const std::string& host, uint16_t port,
                                                               LoopbackLimits limits, LoopbackHandler handler) {
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->handler = std::move(handler);
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return Error::plain("listen " + host + ": not an IP address");
  tcp::endpoint endpoint(address, port);
  auto fail = [&](const char* step) {
    return Error::plain(std::string("listen ") + host + ":" + std::to_string(port) + ": " + step + ": " +
                        ec.message());
  };
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
#ifndef _WIN32
  // On Windows this option would let a second listener take the port.
  core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("set option");
#endif
  core->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  core->port = core->acceptor.local_endpoint(ec).port();
  if (ec) return fail("local address");
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(core)));
}

LoopbackServer::~LoopbackServer() {
  if (!core_->isStopping()) shutdown(std::chrono::milliseconds(0));
}

uint16_t LoopbackServer::port() const { return core_->port; }

Status LoopbackServer::serve() {
  std::shared_ptr<Core> core = core_;
  {
    MutexLock lock(core->mu);
    if (core->served) return Error::plain("loopback server: serve called twice");
    core->served = true;
    if (core->stopping) return Status();
  }
  core->accept();
  core->acceptorContext.run();
  if (core->acceptError) return Error::plain("accept: " + core->acceptError.message());
  return Status();
}

bool LoopbackServer::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Core> core = core_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(core->mu);
    if (!core->stopping) {
      core->stopping = true;
      core->stopFlag = true;
      open.assign(core->connections.begin(), core->connections.end());
    }
  }
  // The acceptor belongs to the serving thread; closing it there ends serve().
  // The posted step holds the core weakly: when no thread runs the context
  // any more (serve() never called, or already returned), a strong hold from
  // inside the core's own context would keep the core alive for ever.
  net::post(core->acceptorContext, [weak = std::weak_ptr<Core>(core)] {
    std::shared_ptr<Core> alive = weak.lock();
    if (!alive) return;
    beast::error_code ignored;
    alive->acceptor.close(ignored);
    alive->retryTimer.cancel();
  });
  for (const auto& conn : open) conn->drain();
  const auto deadline = SteadyClock::now() + grace;
  MutexLock lock(core->mu);
  while (!core->connections.empty()) {
    if (!core->drained.waitUntil(core->mu, deadline) && SteadyClock::now() >= deadline) break;
  }
  if (core->connections.empty()) return true;
  for (const auto& conn : core->connections) conn->cut();
  return false;
}

std::size_t LoopbackServer::activeConnections() const {
  MutexLock lock(core_->mu);
  return core_->connections.size();
}

}  // namespace aq::credentials
