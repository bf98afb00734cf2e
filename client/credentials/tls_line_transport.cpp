/*
 * Moves lines and raw bytes over a TCP socket, in the clear or under TLS, within a deadline.
 * dialTls is dialPlain followed by the handshake that startTls also runs on an open connection.
 * Reads pass through one buffer in Impl, which fill() extends, while writes go straight out.
 * OpenSSL reaches the socket through a small BIO that only reports "would block", so waiting is
 * left to waitFor, which looks at the closed flag and the deadline again after each slice. Impl is
 * shared with cancel callbacks and frees the TLS state when its last owner lets go.
 */
#include "client/credentials/tls_line_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>

#include "client/base/ip_address.h"
#include "client/base/mutex.h"
#include "client/platform/socket.h"
#include "client/platform/tls_roots.h"

namespace aq::credentials {

// These two identities survive where other failures are reduced to a plain message, so a caller
// can tell a timeout or a close from a broken connection.
const ErrorIdentity errTransportTimeout{"connection deadline passed"};
const ErrorIdentity errTransportClosed{"connection closed"};

namespace {

using std::chrono::milliseconds;

// Waits are cut into slices so that a close from another thread is seen
// soon even where shutting a socket down does not wake its waiter.
constexpr milliseconds kSlice{50};
constexpr size_t kReadChunk = 16 * 1024;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The store takes its own reference to each certificate, so the one read here is freed either way.
// Reading stops at the first block that yields no certificate; even a normal end leaves an entry
// in OpenSSL's error queue, which is cleared so that it cannot colour a later call.
Status addPemRoots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::plain("read certificate roots failed");
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Error::plain("read certificate roots failed");
  return Status::success();
}

Result<Ctx> newContext(const TlsBaseConfig* base) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::plain("TLS setup failed");
  // A base can raise the minimum but not lower it: 0 or TLS 1.0 gives TLS 1.2, while TLS 1.3
  // stays.
  int minVersion = std::max(base ? base->minVersion : 0, TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // A base with systemRoots off trusts nothing but its own extra roots, and with none of those no
  // server can be verified.
  if (base == nullptr || base->systemRoots) AQ_TRY(platform::addSystemTlsRoots(store));
  if (base != nullptr && !base->extraRootsPem.empty()) AQ_TRY(addPemRoots(store, base->extraRootsPem));
  return ctx;
}

// Loading the system's roots costs milliseconds; the default context is
// made once and shared (the server name lives on each connection).
Mutex gSharedMu;
SSL_CTX* gShared AQ_GUARDED_BY(gSharedMu) = nullptr;

// Either way the caller receives one reference that it must free. For the shared context that is
// an added one, so gShared keeps its own and the context lives on. The lock is held while the
// roots load, so simultaneous first dials build it once; a failure leaves gShared null and the
// next call tries again.
Result<SSL_CTX*> contextFor(const TlsBaseConfig* base) {
  if (base != nullptr) {
    AQ_ASSIGN(Ctx ctx, newContext(base));
    return ctx.release();
  }
  MutexLock lock(gSharedMu);
  if (gShared == nullptr) {
    AQ_ASSIGN(Ctx ctx, newContext(nullptr));
    gShared = ctx.release();
  }
  SSL_CTX_up_ref(gShared);
  return gShared;
}

}  // namespace

// The BIO holds a bare pointer to this object, so it must stay at one address, which the
// shared_ptr ensures. The destructor frees ssl, and the BIO with it, before the members are
// destroyed, so sock is still there at that point.
struct TlsLineTransport::Impl {
  platform::TcpSocket sock;
  SSL* ssl = nullptr;
  Deadline deadline{};
  const CancelToken* abandon = nullptr;  // set while dialling
  std::string buf;
  size_t pos = 0;      // first unread byte of buf
  size_t scanned = 0;  // bytes after pos already searched for a line end
  // Makes close() one step for concurrent callers; it guards no member.
  Mutex mu;
  std::atomic<bool> closed{false};

  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  void close() {
    MutexLock lock(mu);
    // The flag is set before the shutdown, so a waiter woken by it finds the connection closed.
    // Nothing is freed here, because another thread may be inside a call on ssl or sock.
    if (closed.exchange(true)) return;
    sock.shutdown();
  }

  Status stopped() const {
    if (closed.load()) return Error::fixed(errTransportClosed);
    if (abandon != nullptr && abandon->cancelled()) return Error::fixed(errTransportClosed);
    return Status::success();
  }

  Status waitFor(bool forWrite) {
    for (;;) {
      AQ_TRY(stopped());
      // The cast cuts off fractions, so less than a whole millisecond counts as passed. With 120
      // ms left and nothing arriving, the waits last about 50, 50 and 20 ms.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - TransportClock::now());
      if (left <= milliseconds::zero()) return Error::fixed(errTransportTimeout);
      AQ_ASSIGN(bool ready, sock.wait(forWrite, std::min(left, kSlice)));
      // A shutdown also makes a socket ready, so the closed flag is checked once more before the
      // caller goes on.
      if (ready) return stopped();
    }
  }

  // Runs one OpenSSL call until it completes, waiting as it asks.
  template <class Op>
  Result<int> sslCall(Op op) {
    for (;;) {
      AQ_TRY(stopped());
      // SSL_get_error also looks at the thread's error queue; an old entry there would turn a
      // plain "wait and retry" into a failure.
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      ERR_clear_error();
      // The direction comes from OpenSSL and not from the operation, since a TLS read may need to
      // write first and the other way round.
      if (e == SSL_ERROR_WANT_READ) {
        AQ_TRY(waitFor(false));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        AQ_TRY(waitFor(true));
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        return Error::fixed(errTransportClosed);
      } else {
        // A close from another thread makes the call fail as well; asking stopped() first reports
        // it as closed and not as a TLS failure.
        AQ_TRY(stopped());
        return Error::plain("TLS connection failed");
      }
    }
  }

  // Reads what is available (at least one byte) onto the end of buf.
  Status fill() {
    // A fully read buffer is emptied at no cost. Otherwise the read part is dropped only when it
    // exceeds one chunk and half the buffer, so fewer bytes are moved than freed: with pos 20000
    // of 30000, 10000 move. scanned counts from pos and stays right in both cases.
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kReadChunk && pos * 2 > buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    // The buffer grows by a full chunk first and is cut back to what really arrived. Each error
    // path cuts it back to old, or the filler bytes would later be read as input.
    buf.resize(old + kReadChunk);
    char* dst = buf.data() + old;
    if (ssl != nullptr) {
      auto r = sslCall([&] { return SSL_read(ssl, dst, static_cast<int>(kReadChunk)); });
      buf.resize(r.ok() ? old + static_cast<size_t>(r.value()) : old);
      return r.ok() ? Status::success() : Status(r.error());
    }
    for (;;) {
      Status s = stopped();
      auto t = s.ok() ? sock.receive(dst, kReadChunk) : Result<platform::TcpSocket::Transfer>(s.error());
      if (!t.ok()) {
        buf.resize(old);
        return t.error();
      }
      if (!t->wouldBlock) {
        buf.resize(old + t->bytes);
        // Zero bytes without "would block" means that the peer has ended its side.
        if (t->bytes == 0) return Error::fixed(errTransportClosed);
        return Status::success();
      }
      Status w = waitFor(false);
      if (!w.ok()) {
        buf.resize(old);
        return w;
      }
    }
  }

  // Defined further down, because it needs the BIO functions and those need the complete Impl.
  Status handshake(const std::string& serverName, const TlsBaseConfig* base);
};

namespace {

// A BIO over the platform socket: OpenSSL never touches the descriptor
// itself, so writes cannot raise SIGPIPE and Windows sockets need no
// special casing.
int bioTransfer(BIO* b, const Result<platform::TcpSocket::Transfer>& t, bool isWrite) {
  // Without a retry flag OpenSSL takes -1 as a final error, and sslCall gives up. With the flag
  // set below, the same -1 becomes a request to wait.
  if (!t.ok()) return -1;
  if (t->wouldBlock) {
    if (isWrite) {
      BIO_set_retry_write(b);
    } else {
      BIO_set_retry_read(b);
    }
    return -1;
  }
  return static_cast<int>(t->bytes);
}

int bioWrite(BIO* b, const char* data, int size) {
  auto* impl = static_cast<TlsLineTransport::Impl*>(BIO_get_data(b));
  // The flags stay on the BIO between calls; one left over would make a real error look like
  // "would block".
  BIO_clear_retry_flags(b);
  return bioTransfer(b, impl->sock.send(data, static_cast<size_t>(size)), true);
}

int bioRead(BIO* b, char* data, int size) {
  auto* impl = static_cast<TlsLineTransport::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  return bioTransfer(b, impl->sock.receive(data, static_cast<size_t>(size)), false);
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer; other requests are
// reported as not supported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  // Built once, on first use, since each call for a new index takes another BIO type number; C++
  // makes this initialisation safe between threads.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "aq socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

Status TlsLineTransport::Impl::handshake(const std::string& serverName, const TlsBaseConfig* base) {
  // Without a name there would be nothing to compare the certificate with.
  if (serverName.empty()) return Error::plain("TLS server name missing");
  AQ_ASSIGN(SSL_CTX * ctx, contextFor(base));
  ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (ssl == nullptr) return Error::plain("TLS setup failed");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool isIP = parseIPv4Literal(serverName) || parseIPv6Literal(serverName);
  // An address is compared with the certificate's IP entries, and no server name is sent, as that
  // extension carries host names only. For host names, "*.example.com" may match but
  // "w*.example.com" may not.
  if (isIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) return Error::plain("TLS setup failed");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, serverName.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
      return Error::plain("TLS setup failed");
    }
  }
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) return Error::plain("TLS setup failed");
  // With one BIO for both directions, SSL_set_bio takes over its single reference, so it is not
  // freed here.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  auto r = sslCall([&] { return SSL_connect(ssl); });
  if (!r.ok()) {
    // A timeout or a close keeps its identity; other causes become one general message.
    if (r.error().is(errTransportTimeout) || r.error().is(errTransportClosed)) return r.error();
    return Error::plain("TLS handshake failed");
  }
  // SSL_VERIFY_PEER already fails the handshake; this guards against a
  // context that was ever set up otherwise.
  if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
    return Error::plain("TLS certificate not trusted");
  }
  return Status::success();
}

TlsLineTransport::TlsLineTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket is shut down at once, even if a cancel callback still holds the shared state.
TlsLineTransport::~TlsLineTransport() { close(); }

Result<std::unique_ptr<TlsLineTransport>> TlsLineTransport::dialPlain(const std::string& host,
                                                                      const std::string& port, Deadline deadline,
                                                                      const CancelToken* cancel) {
  auto abandoned = [cancel] { return cancel != nullptr && cancel->cancelled(); };
  AQ_ASSIGN(platform::TcpSocket sock, platform::TcpSocket::connect(host, port, deadline, abandoned));
  auto impl = std::make_shared<Impl>();
  impl->sock = std::move(sock);
  impl->deadline = deadline;
  return std::unique_ptr<TlsLineTransport>(new TlsLineTransport(std::move(impl)));
}

Result<std::unique_ptr<TlsLineTransport>> TlsLineTransport::dialTls(const std::string& host, const std::string& port,
                                                                    const std::string& serverName,
                                                                    const TlsBaseConfig* base, Deadline deadline,
                                                                    const CancelToken* cancel) {
  AQ_ASSIGN(auto t, dialPlain(host, port, deadline, cancel));
  // The caller's token is watched during the handshake only. The pointer is cleared before the
  // result is looked at, so neither outcome leaves it behind on the connection. On failure t is
  // destroyed, which closes the socket.
  t->impl_->abandon = cancel;
  Status s = t->impl_->handshake(serverName, base);
  t->impl_->abandon = nullptr;
  if (!s.ok()) return s.error();
  return t;
}

Status TlsLineTransport::startTls(const std::string& serverName, const TlsBaseConfig* base) {
  if (impl_->ssl != nullptr) return Error::plain("TLS already started");
  // Anything already buffered came in the clear and must not be taken for
  // part of the protected stream.
  if (impl_->pos != impl_->buf.size()) return Error::plain("unexpected data before TLS");
  return impl_->handshake(serverName, base);
}

bool TlsLineTransport::isTls() const { return impl_->ssl != nullptr; }

// A fixed point in time, not a span for each call: later reads and writes share it until it is set
// again.
void TlsLineTransport::setDeadline(Deadline deadline) { impl_->deadline = deadline; }

// Returns one line without its ending and accepts a bare LF as well as CR LF. After "abc" has
// arrived without an end, scanned is 3, so when "d\r\n" follows the search starts at "d" and the
// result is "abcd". Bytes after the LF stay buffered for the next read.
Result<std::string> TlsLineTransport::readLine(size_t maxBytes) {
  Impl& m = *impl_;
  for (;;) {
    size_t from = m.pos + m.scanned;
    size_t nl = m.buf.find('\n', from);
    if (nl != std::string::npos) {
      size_t end = (nl > m.pos && m.buf[nl - 1] == '\r') ? nl - 1 : nl;
      if (end - m.pos > maxBytes) return Error::plain("line too long");
      std::string line = m.buf.substr(m.pos, end - m.pos);
      m.pos = nl + 1;
      m.scanned = 0;
      return line;
    }
    m.scanned = m.buf.size() - m.pos;
    // One byte of slack for a CR that may still be followed by its LF.
    if (m.scanned > maxBytes + 1) return Error::plain("line too long");
    AQ_TRY(m.fill());
  }
}

// Appends to out without clearing it, and uses up what readLine left in the buffer before asking
// for more. On an error, out keeps the bytes that came before it.
Status TlsLineTransport::readExact(size_t n, std::string& out) {
  Impl& m = *impl_;
  while (n > 0) {
    if (m.pos == m.buf.size()) AQ_TRY(m.fill());
    size_t take = std::min(n, m.buf.size() - m.pos);
    out.append(m.buf, m.pos, take);
    m.pos += take;
    n -= take;
  }
  // pos has moved, so an old count would start the next search too far on and could skip a line
  // end.
  m.scanned = 0;
  return Status::success();
}

Status TlsLineTransport::write(std::string_view bytes) {
  Impl& m = *impl_;
  while (!bytes.empty()) {
    if (m.ssl != nullptr) {
      // SSL_write takes its length as an int, so a large message goes out in pieces of at most 1
      // << 20 bytes.
      int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
      // OpenSSL wants a repeated write to have the same arguments. That holds here, because bytes
      // moves on only after sslCall has succeeded.
      AQ_ASSIGN(int n, m.sslCall([&] { return SSL_write(m.ssl, bytes.data(), chunk); }));
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    AQ_TRY(m.stopped());
    AQ_ASSIGN(auto t, m.sock.send(bytes.data(), bytes.size()));
    if (t.wouldBlock) {
      AQ_TRY(m.waitFor(true));
      continue;
    }
    // A plain send may accept only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(t.bytes);
  }
  return Status::success();
}

void TlsLineTransport::close() { impl_->close(); }

TlsLineTransport::CancelHook TlsLineTransport::closeOnCancel(CancelToken& token) {
  CancelHook hook;
  // The callback owns the state, so a cancel that fires while this
  // connection is being destroyed closes a socket that still exists.
  std::shared_ptr<Impl> impl = impl_;
  hook.handle_ = token.onCancel([impl] { impl->close(); });
  // A zero handle leaves the hook empty, so its destructor removes nothing. Otherwise the hook
  // keeps a bare pointer, and the token must outlive it.
  if (hook.handle_ != 0) hook.token_ = &token;
  return hook;
}

TlsLineTransport::CancelHook::~CancelHook() {
  if (token_ != nullptr) token_->remove(handle_);
}

// The source is left without a token, so the registration is removed once, by the new owner.
TlsLineTransport::CancelHook::CancelHook(CancelHook&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), handle_(std::exchange(other.handle_, 0)) {}

TlsLineTransport::CancelHook& TlsLineTransport::CancelHook::operator=(CancelHook&& other) noexcept {
  // Without this test, assigning a hook to itself would remove its own registration.
  if (this != &other) {
    if (token_ != nullptr) token_->remove(handle_);
    token_ = std::exchange(other.token_, nullptr);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

}  // namespace aq::credentials
