// An accepted stream socket that a server serves with blocking calls on a
// thread of its own. Each call waits at most the time it is given, so the
// server keeps its deadlines exact without arming a timer per request, and a
// request that arrives whole costs one receive and one send. The socket is
// borrowed: its owner closes it, after the last call here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "client/base/error.h"

namespace aq::platform {

class ServedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServedSocket(std::intptr_t handle) : handle_(handle) {}
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;

  // Puts the socket in blocking mode with Nagle off; once, before the first
  // receive or send, on the serving thread.
  void prepare();

  struct Received {
    size_t bytes = 0;
    bool timedOut = false;  // nothing came within the time given
  };
  // Waits up to `timeout` for bytes (none when it is not positive). Zero
  // bytes without timedOut: the peer closed, or shutdown() was called.
  // Giving the same timeout again costs no extra call.
  Result<Received> receive(char* data, size_t size, std::chrono::microseconds timeout);

  // Sends all of data unless `deadline` passes first (false then).
  Result<bool> sendAll(const char* data, size_t size, Clock::time_point deadline);

  // Ends both directions, so that a receive or send waiting in the serving
  // thread returns at once. Safe from any thread while the socket is open.
  void shutdown();

 private:
  std::intptr_t handle_;
  // The receive time-out now set on the socket; touched only by the serving
  // thread.
  std::chrono::microseconds armed_{-1};
  std::atomic<bool> shut_{false};
};

}  // namespace aq::platform
