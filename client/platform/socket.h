// Outgoing TCP stream sockets, non-blocking, for the program's own line
// protocols (mail). Every wait is bounded by the caller; nothing here blocks
// without a time limit except name resolution.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/base/error.h"

namespace aq::platform {

class TcpSocket {
 public:
  using Clock = std::chrono::steady_clock;

  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host and connects to its addresses in turn until one answers.
  // Fails when the deadline passes or `abandoned` (polled while waiting)
  // returns true.
  static Result<TcpSocket> connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                                   const std::function<bool()>& abandoned);

  bool valid() const;

  // Waits up to `timeout` for the socket to become readable (or writable).
  // True when ready, false when the time ran out; an error for a socket
  // that failed or was shut down with nothing left to read.
  Result<bool> wait(bool forWrite, std::chrono::milliseconds timeout) const;

  // One non-blocking transfer. `wouldBlock` is set when nothing could move
  // now; a receive of 0 bytes without it is the end of the stream.
  struct Transfer {
    size_t bytes = 0;
    bool wouldBlock = false;
  };
  Result<Transfer> receive(char* data, size_t size) const;
  Result<Transfer> send(const char* data, size_t size) const;

  // Ends both directions so that a waiter in another thread wakes; the
  // descriptor stays open until close() or destruction, so it is never
  // reused under that waiter. Safe from any thread.
  void shutdown() const;
  void close();

 private:
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace aq::platform
