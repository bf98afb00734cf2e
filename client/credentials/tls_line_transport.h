// One client connection for the line protocols of the mail adapters (IMAP,
// SMTP): TCP, TLS from the first byte or after STARTTLS, CRLF lines with a
// length cap, exact byte counts, and writes, each bounded by a deadline that
// the caller re-arms per command. Certificates are always verified against
// the expected server name; nothing here can turn that off.
//
// One thread drives a connection; only close() (and the close-on-cancel hook,
// which calls it) may run on another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/error.h"

namespace aq::credentials {

using TransportClock = std::chrono::steady_clock;
using Deadline = TransportClock::time_point;

// What a TLS client trusts beyond the server name. The program itself uses
// the default (the system's roots); tests add their own CA here.
struct TlsBaseConfig {
  bool systemRoots = true;
  // PEM certificates trusted in addition (or alone, with systemRoots false).
  std::string extraRootsPem;
  // An OpenSSL protocol version constant; anything below TLS 1.2 is raised.
  int minVersion = 0;
};

// A transport failure. Callers that must tell a deadline from a broken or
// closed connection test these identities; the text never holds peer data.
extern const ErrorIdentity errTransportTimeout;  // "connection deadline passed"
extern const ErrorIdentity errTransportClosed;   // "connection closed"

class TlsLineTransport {
 public:
  ~TlsLineTransport();
  TlsLineTransport(const TlsLineTransport&) = delete;
  TlsLineTransport& operator=(const TlsLineTransport&) = delete;

  // A TCP connection within `deadline`, abandoned when `cancel` (optional)
  // is cancelled.
  static Result<std::unique_ptr<TlsLineTransport>> dialPlain(const std::string& host, const std::string& port,
                                                             Deadline deadline, const CancelToken* cancel);
  // TCP and the TLS handshake, both within `deadline`. `base` may be null.
  static Result<std::unique_ptr<TlsLineTransport>> dialTls(const std::string& host, const std::string& port,
                                                           const std::string& serverName, const TlsBaseConfig* base,
                                                           Deadline deadline, const CancelToken* cancel);

  // Upgrades a plain connection in place (after the peer agreed to
  // STARTTLS), within the current deadline. Bytes the peer sent after its
  // answer and before the handshake are refused, not read as protected.
  Status startTls(const std::string& serverName, const TlsBaseConfig* base);
  bool isTls() const;

  // Every later operation must finish by `deadline`; call again to re-arm.
  void setDeadline(Deadline deadline);

  // The next line without its CR LF (a bare LF also ends a line). More than
  // maxBytes before the line end is an error: hostile peers get no memory.
  Result<std::string> readLine(size_t maxBytes);
  // Exactly n bytes, appended to `out` (IMAP literals).
  Status readExact(size_t n, std::string& out);
  Status write(std::string_view bytes);

  // Ends the connection: pending and later operations fail with
  // errTransportClosed. Idempotent; safe from any thread.
  void close();

  // Registers close() on `token` for as long as the returned hook lives;
  // a token already cancelled closes at once.
  class CancelHook {
   public:
    CancelHook() = default;
    ~CancelHook();
    CancelHook(CancelHook&& other) noexcept;
    CancelHook& operator=(CancelHook&& other) noexcept;

   private:
    friend class TlsLineTransport;
    CancelToken* token_ = nullptr;
    uint64_t handle_ = 0;
  };
  [[nodiscard]] CancelHook closeOnCancel(CancelToken& token);

  struct Impl;

 private:
  explicit TlsLineTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace aq::credentials
