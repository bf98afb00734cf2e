/*
 * Connects, polls and transfers on non-blocking TCP descriptors through POSIX calls. A connect
 * attempt that cannot finish at once is polled until it succeeds, fails, is abandoned or meets the
 * deadline, which all addresses of the host share. Transfers report would-block as a value, so a
 * caller pairs them with wait. The descriptor, or -1 for none, is the only state.
 */
#include "client/platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace aq::platform {
namespace {

using std::chrono::milliseconds;

// Waits are cut into slices so that an abandoned connect is noticed soon.
constexpr milliseconds kSlice{50};

// Gives 1 when the descriptor is ready, 0 on timeout and -1 with errno set. A negative timeout is
// raised to 0, because poll would take it as waiting forever.
int pollOne(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : r;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

}  // namespace

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::valid() const { return handle_ >= 0; }

Result<TcpSocket> TcpSocket::connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                                     const std::function<bool()>& abandoned) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    return Error::plain("resolve address failed");
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // Each failed address overwrites this, so the caller gets the error of the last one tried.
  Error last = Error::plain("connect failed");
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = Error::system(errno, "socket");
      continue;
    }
    // Owning the descriptor from here on closes it on every later continue, break or error return;
    // a successful return moves it out.
    TcpSocket s(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = Error::system(errno, "connect");
      continue;
    }
    for (;;) {
      if (abandoned && abandoned()) return Error::plain("connect abandoned");
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // Less than a whole millisecond left truncates to zero and counts as timed out. With 120 ms
      // left the waits are at most 50, 50 and 20 ms.
      if (left <= milliseconds::zero()) return Error::plain("connect timed out");
      int r = pollOne(fd, POLLOUT, std::min(left, kSlice));
      if (r < 0) {
        last = Error::system(errno, "poll");
        break;
      }
      if (r == 0) continue;
      // Writable only means the attempt has ended; SO_ERROR tells whether it connected or was
      // refused.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return s;
      last = Error::system(err, "connect");
      break;
    }
  }
  return last;
}

Result<bool> TcpSocket::wait(bool forWrite, milliseconds timeout) const {
  int r = pollOne(static_cast<int>(handle_), forWrite ? POLLOUT : POLLIN, timeout);
  if (r < 0) return Error::system(errno, "poll");
  return r > 0;
}

Result<TcpSocket::Transfer> TcpSocket::receive(char* data, size_t size) const {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), data, size, 0);
    if (n >= 0) return Transfer{static_cast<size_t>(n), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer{0, true};
    return Error::system(errno, "recv");
  }
}

Result<TcpSocket::Transfer> TcpSocket::send(const char* data, size_t size) const {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
    ssize_t n = ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (n >= 0) return Transfer{static_cast<size_t>(n), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer{0, true};
    return Error::system(errno, "send");
  }
}

void TcpSocket::shutdown() const {
  // handle_ keeps its value, so a thread waiting on it still refers to this socket.
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

void TcpSocket::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    // Makes a second close, or the destructor after close, do nothing.
    handle_ = -1;
  }
}

}  // namespace aq::platform
