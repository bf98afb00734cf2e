// A small HTTP/1.1 server for the brokers' loopback APIs. Each connection is
// served on a thread of its own, so a handler may block (on a lock, a service
// call, a program's run) without holding up any other caller. Every phase of
// a connection has its own deadline and every request its own size caps, so
// a slow or hostile peer costs one bounded thread for a bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/error.h"

namespace aq::credentials {

struct LoopbackLimits {
  // From the start of a request (its connection's accept, or its first byte
  // on a kept-alive connection) to the end of its headers.
  std::chrono::milliseconds headerRead{5000};
  // From the same start to the end of its body.
  std::chrono::milliseconds requestRead{10000};
  // From the end of the headers to the end of the answer, the handler's own
  // time included: an answer that cannot be sent by then is dropped with the
  // connection.
  std::chrono::milliseconds write{90000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{15000};
  // The request line and the header fields together; more answers 431.
  std::size_t headerBytes = 4096;
  // A longer body is not read: the handler sees bodyTooLarge and the
  // connection closes after its answer.
  std::size_t bodyBytes = 4096;
  // Connections beyond this many are closed as soon as they are accepted.
  std::size_t maxConnections = 512;
};

struct LoopbackRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: path and query
  std::string path;    // before '?', not decoded
  std::string query;   // after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  bool bodyTooLarge = false;

  // The first field of that name (compared ignoring ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter, percent- and plus-decoded; nullopt
  // when absent. A pair that does not decode counts as absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static LoopbackResponse text(int status, std::string body);
};

// Runs on the connection's thread; anything it throws becomes a 500 answer.
using LoopbackHandler = std::function<LoopbackResponse(const LoopbackRequest&)>;

class LoopbackServer {
 public:
  // Binds and listens on host (an IP literal) and port (0 picks a free one).
  // Nothing is accepted until serve().
  static Result<std::unique_ptr<LoopbackServer>> listen(const std::string& host, uint16_t port,
                                                        LoopbackLimits limits, LoopbackHandler handler);
  ~LoopbackServer();  // shutdown(0) if still serving
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;

  // Accepts and serves until shutdown(); returns no error after shutdown()
  // and the accept failure otherwise. At most one call.
  Status serve();

  // Stops accepting at once and closes idle connections; requests in progress
  // get up to `grace` to finish and answer. Returns true when every
  // connection had ended by then; the rest are cut (a handler still running
  // finishes on its own thread, its answer lost). Safe from any thread; a
  // second call only waits again.
  bool shutdown(std::chrono::milliseconds grace);

  // Connections being served now (for tests and the benchmark).
  std::size_t activeConnections() const;

  // The state that the serving thread and the connection threads share; it
  // lives as long as the last of them.
  struct Core;

 private:
  explicit LoopbackServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace aq::credentials
