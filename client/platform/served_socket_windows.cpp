#include "client/platform/served_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace aq::platform {

namespace {

using std::chrono::microseconds;

// A shutdown from another thread need not wake a select here, so waits are
// cut into slices and the flag is looked at between them.
constexpr microseconds kSlice{50000};

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

int selectOne(SOCKET s, bool forWrite, microseconds timeout) {
  fd_set main, except;
  FD_ZERO(&main);
  FD_ZERO(&except);
  FD_SET(s, &main);
  FD_SET(s, &except);
  auto us = std::max<int64_t>(0, timeout.count());
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  int r = ::select(0, forWrite ? nullptr : &main, forWrite ? &main : nullptr, &except, &tv);
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace

void ServedSocket::prepare() {
  u_long blocking = 0;
  ::ioctlsocket(sock(handle_), FIONBIO, &blocking);
  BOOL one = TRUE;
  ::setsockopt(sock(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Result<ServedSocket::Received> ServedSocket::receive(char* data, size_t size, microseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (shut_) return Received{0, false};
    auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    if (left <= microseconds::zero()) return Received{0, true};
    int r = selectOne(sock(handle_), false, std::min(left, kSlice));
    if (r < 0) return Error::system(::WSAGetLastError(), "select");
    if (r > 0) break;
  }
  int n = ::recv(sock(handle_), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return Received{static_cast<size_t>(n), false};
  return Error::system(::WSAGetLastError(), "recv");
}

Result<bool> ServedSocket::sendAll(const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    for (;;) {
      if (shut_) return Error::plain("send: connection shut down");
      auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
      if (left <= microseconds::zero()) return false;
      int r = selectOne(sock(handle_), true, std::min(left, kSlice));
      if (r < 0) return Error::system(::WSAGetLastError(), "select");
      if (r > 0) break;
    }
    // Writable: a send of at most the socket's buffer does not block long.
    int n = ::send(sock(handle_), data, static_cast<int>(std::min<size_t>(size, 64 * 1024)), 0);
    if (n == SOCKET_ERROR) return Error::system(::WSAGetLastError(), "send");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void ServedSocket::shutdown() {
  shut_ = true;
  ::shutdown(sock(handle_), SD_BOTH);
}

}  // namespace aq::platform
