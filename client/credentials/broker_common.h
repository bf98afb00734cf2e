// What the host's two loopback brokers share: the operator's token file,
// the loopback listen address, the token check and the shape of their own
// answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/base/mutex.h"
#include "client/credentials/loopback_server.h"
#include "client/credentials/secret.h"

namespace aq::credentials {

// Every answer of a broker itself: compact JSON with its members in key
// order, <, > and & escaped (U+2028 and U+2029 too), one final newline,
// typed and never cached.
LoopbackResponse brokerAnswer(int status, const json::Value& body);

// The broker token from the operator's token file: an absolute path to a
// private regular file (not a link) of at most 256 bytes whose trimmed text
// is 32 bytes in unpadded URL-safe base64. The file's bytes and the decoded
// bytes are wiped at once; the token is the trimmed text.
Result<Secret> loadBrokerToken(const std::string& tokenFile);

// "HOST:PORT" or "[HOST]:PORT" whose host is an IP literal in 127.0.0.0/8 or
// ::1 (host names, "localhost" among them, refused).
struct loopbackListenAddress {
  std::string host;
  uint16_t port = 0;
};
Result<loopbackListenAddress> parseLoopbackListen(const std::string& listen);

// Whether given is the token, compared over every byte without an early
// exit, so the time taken says nothing about where they differ.
bool brokerTokenMatches(std::string_view given, const Secret& token);

// Exactly one JSON value of the route's record, nothing undeclared in it
// and nothing but white space after it, all within the server's body cap.
template <class T>
bool readBrokerBody(const LoopbackRequest& req, T& out) {
  if (req.bodyTooLarge) return false;
  return json::decode(req.body, out, json::kStrict).ok();
}

// A ticker until ctx ends: the first pass one interval after the start,
// then one per interval; a pass that overruns skips the ticks it missed, so
// passes never overlap and never bunch up.
void runTicker(Clock& clock, std::chrono::milliseconds interval, const std::shared_ptr<CancelToken>& ctx,
               const std::function<void()>& pass);

// A broker's server served on a thread of its own, and the wait for its
// end: the end of ctx, or the server stopping by itself.
class BrokerServing {
 public:
  explicit BrokerServing(std::shared_ptr<LoopbackServer> server);
  ~BrokerServing() { join(); }
  BrokerServing(const BrokerServing&) = delete;
  BrokerServing& operator=(const BrokerServing&) = delete;

  // True when the server stopped by itself before ctx ended.
  bool waitForEnd(const std::shared_ptr<CancelToken>& ctx);
  // After the server's shutdown.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct State {
    Mutex mu;
    CondVar changed;
    bool ended AQ_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace aq::credentials
