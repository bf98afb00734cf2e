/*
 * Connects, waits and transfers on non-blocking TCP sockets through Winsock. Connecting starts the
 * library, then tries the resolved addresses in order under one shared deadline, checking for
 * abandonment between short waits. select does the waiting both there and in wait, and errors come
 * from WSAGetLastError, not errno. The handle is kept as a signed integer, with -1 for none.
 */
#include "client/platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace aq::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSlice{50};

// Winsock calls fail until WSAStartup has run. Only connect calls this, as it is the one place
// that creates sockets; call_once lets several threads connect at the same time.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

// select rather than WSAPoll: older WSAPoll never reports a refused connect.
int selectOne(SOCKET s, bool forWrite, milliseconds timeout) {
  fd_set main, except;
  FD_ZERO(&main);
  FD_ZERO(&except);
  FD_SET(s, &main);
  // Winsock reports a failed connect in the except set, not the write set, so without this a
  // refusal would look like a timeout.
  FD_SET(s, &except);
  auto ms = std::max<int64_t>(0, timeout.count());
  // timeval holds seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // Winsock ignores the first argument, so 0 is fine here.
  int r = ::select(0, forWrite ? nullptr : &main, forWrite ? &main : nullptr, &except, &tv);
  return r == SOCKET_ERROR ? -1 : r;
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

}  // namespace

TcpSocket::~TcpSocket() { close(); }

// INVALID_SOCKET converts to -1, so the test is for that one value and not for a negative sign.
bool TcpSocket::valid() const { return handle_ != -1; }

Result<TcpSocket> TcpSocket::connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                                     const std::function<bool()>& abandoned) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    return Error::plain("resolve address failed");
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  Error last = Error::plain("connect failed");
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = Error::system(::WSAGetLastError(), "socket");
      continue;
    }
    // Closes the socket on every path that leaves this iteration without returning it.
    TcpSocket owned(static_cast<std::intptr_t>(s));
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return owned;
    int err = ::WSAGetLastError();
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt is under way.
    // Anything else ends this address.
    if (err != WSAEWOULDBLOCK) {
      last = Error::system(err, "connect");
      continue;
    }
    for (;;) {
      if (abandoned && abandoned()) return Error::plain("connect abandoned");
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds::zero()) return Error::plain("connect timed out");
      int r = selectOne(s, true, std::min(left, kSlice));
      if (r < 0) {
        last = Error::system(::WSAGetLastError(), "select");
        break;
      }
      // Only the slice ran out, so go back and check abandonment and the deadline again.
      if (r == 0) continue;
      int soErr = 0;
      int len = sizeof soErr;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) {
        soErr = ::WSAGetLastError();
      }
      if (soErr == 0) return owned;
      last = Error::system(soErr, "connect");
      break;
    }
  }
  return last;
}

Result<bool> TcpSocket::wait(bool forWrite, milliseconds timeout) const {
  int r = selectOne(sock(handle_), forWrite, timeout);
  if (r < 0) return Error::system(::WSAGetLastError(), "select");
  return r > 0;
}

Result<TcpSocket::Transfer> TcpSocket::receive(char* data, size_t size) const {
  // Winsock takes the length as an int, so one call is capped at 1 GiB; a larger request just
  // moves fewer bytes, as the returned count shows.
  int n = ::recv(sock(handle_), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return Transfer{static_cast<size_t>(n), false};
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return Transfer{0, true};
  return Error::system(err, "recv");
}

Result<TcpSocket::Transfer> TcpSocket::send(const char* data, size_t size) const {
  int n = ::send(sock(handle_), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return Transfer{static_cast<size_t>(n), false};
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return Transfer{0, true};
  return Error::system(err, "send");
}

void TcpSocket::shutdown() const {
  if (handle_ != -1) ::shutdown(sock(handle_), SD_BOTH);
}

void TcpSocket::close() {
  if (handle_ != -1) {
    ::closesocket(sock(handle_));
    handle_ = -1;
  }
}

}  // namespace aq::platform
