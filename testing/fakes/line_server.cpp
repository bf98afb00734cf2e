/*
 * Runs a blocking accept loop on one background thread and hands each connection, wrapped in a
 * Peer, to the script given at construction. Peer reads through a single buffer, so a script can
 * mix lines and counted bytes, and it uses TLS in both directions once a handshake has been
 * started. What it reads is also logged in Impl under mu, from where the test's thread takes
 * copies. The destructor sets stopping, wakes a blocked read or accept, and then joins the thread.
 */
#include "testing/fakes/line_server.h"

// Boost 1.74 asio under C++20 needs <utility> ahead of its own headers.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/support/test_ca.h"

namespace aq::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct LineServer::Impl {
  Mode mode;
  Script script;
  net::io_context ioc;
  ssl::context sslCtx{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  // Written before the thread starts and not changed afterwards, so it is read without mu, which
  // guards lines, received and current.
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::string received;
  // The connection being served, so that the destructor can wake its script.
  tcp::socket* current = nullptr;

  void serve();
};

namespace {

class Peer final : public ScriptedPeer {
 public:
  Peer(LineServer::Impl& server, tcp::socket& socket) : server_(server), socket_(socket) {}

  bool handshakeNow() {
    tls_.emplace(socket_, server_.sslCtx);
    boost::system::error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    return !ec;
  }

  void send(std::string_view bytes) override {
    boost::system::error_code ec;
    if (tls_) {
      net::write(*tls_, net::buffer(bytes.data(), bytes.size()), ec);
    } else {
      net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
    }
  }

  // With A1 NOOP, CR, LF and A2 buffered, this returns and logs A1 NOOP and leaves A2 for the next
  // read. A last line that has no LF is neither returned nor added to lines, though its bytes are
  // in received.
  std::optional<std::string> readLine() override {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> lock(server_.mu);
        server_.lines.push_back(line);
        return line;
      }
      if (!more()) return std::nullopt;
    }
  }

  std::optional<std::string> readExact(size_t n) override {
    while (buf_.size() < n) {
      if (!more()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  bool startTls() override {
    // Bytes still buffered here arrived as plain text; dropping them keeps them from being read as
    // if they had come under TLS. They stay in received.
    buf_.clear();
    return handshakeNow();
  }

  void waitForClose() override {
    while (more()) buf_.clear();
  }

  void close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Blocks for the next chunk, at most 4096 bytes, and appends it to buf_ and received; after a
  // handshake these are the decrypted bytes. mu is taken only after the read, because holding it
  // while blocked would keep the destructor from reaching current.
  bool more() {
    if (!socket_.is_open() || server_.stopping) return false;
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = tls_ ? tls_->read_some(net::buffer(chunk), ec) : socket_.read_some(net::buffer(chunk), ec);
    if (n == 0 || (ec && n == 0)) return false;
    buf_.append(chunk, n);
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.received.append(chunk, n);
    return true;
  }

  LineServer::Impl& server_;
  tcp::socket& socket_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
};

}  // namespace

void LineServer::Impl::serve() {
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    // Tested before the count goes up, so the destructor's own wake-up connection is not counted
    // and runs no script.
    if (stopping) return;
    if (ec) continue;
    ++connections;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = &socket;
    }
    Peer peer(*this, socket);
    bool ready = mode == Mode::Plain || peer.handshakeNow();
    if (ready) {
      try {
        script(peer);
      } catch (const std::exception&) {
        // A failing script ends its connection only; the test sees the client's result.
      }
    }
    // The socket is destroyed at the end of this pass, so current is cleared under mu first;
    // otherwise the destructor could call shutdown on a dead object.
    std::lock_guard<std::mutex> lock(mu);
    current = nullptr;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}

LineServer::LineServer(Mode mode, Script script) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.mode = mode;
  s.script = std::move(script);
  const TestCa& ca = TestCa::shared();
  // Plain mode loads a certificate too, because its script may call startTls later.
  const CertKey& ck = mode == Mode::UntrustedTls ? ca.untrusted() : ca.server();
  s.sslCtx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  s.sslCtx.use_certificate_chain(net::buffer(ck.certPem));
  s.sslCtx.use_private_key(net::buffer(ck.keyPem), ssl::context::pem);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  s.acceptor.emplace(s.ioc);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->bind(endpoint);
  s.acceptor->listen();
  // Binding to port 0 lets the system choose, so the real number is read back here. Listening
  // begins before the thread does, so a client can connect as soon as the constructor returns.
  s.port = s.acceptor->local_endpoint().port();
  s.thread = std::thread([&s] { s.serve(); });
}

LineServer::~LineServer() {
  Impl& s = *impl_;
  // Must come before the shutdown and the wake-up: the thread has to find it true when its read or
  // accept returns, or serve would go round again and join would not end.
  s.stopping = true;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    boost::system::error_code ec;
    if (s.current != nullptr) s.current->shutdown(tcp::socket::shutdown_both, ec);
  }
  // A connection of our own wakes a blocked accept on every platform.
  {
    boost::system::error_code ec;
    tcp::socket wake(s.ioc);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port), ec);
  }
  s.thread.join();
}

uint16_t LineServer::port() const { return impl_->port; }

std::string LineServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int LineServer::connections() const { return impl_->connections; }

std::vector<std::string> LineServer::lines() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines;
}

std::string LineServer::received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

}  // namespace aq::testing
