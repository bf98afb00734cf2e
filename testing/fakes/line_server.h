// A scriptable line-protocol server on 127.0.0.1 for the mail clients' tests:
// each connection runs a script written as plain code against the client's
// lines, over TCP, TLS with a test-CA certificate, or TCP upgraded by the
// script (STARTTLS). Connections are served one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aq::testing {

// The server side of one connection, handed to the script.
class ScriptedPeer {
 public:
  virtual ~ScriptedPeer() = default;
  virtual void send(std::string_view bytes) = 0;
  // The next line from the client without its CR LF, or nullopt once the
  // client closed (or the server is stopping).
  virtual std::optional<std::string> readLine() = 0;
  // Exactly n bytes, or nullopt when the connection ends first.
  virtual std::optional<std::string> readExact(size_t n) = 0;
  // The server's side of a TLS handshake on a plain connection; false when
  // it failed.
  virtual bool startTls() = 0;
  // Reads and drops everything until the client closes.
  virtual void waitForClose() = 0;
  // Ends the connection at once (a server that drops the client).
  virtual void close() = 0;
};

class LineServer {
 public:
  enum class Mode { Plain, Tls, UntrustedTls };
  using Script = std::function<void(ScriptedPeer&)>;

  LineServer(Mode mode, Script script);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT"
  std::string address() const;
  int connections() const;
  // Every line read by every script, in order (secrets in it are the test's own).
  std::vector<std::string> lines() const;
  // Every byte the clients sent, lines and literals alike.
  std::string received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace aq::testing
