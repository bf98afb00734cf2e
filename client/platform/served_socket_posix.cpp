#include "client/platform/served_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace aq::platform {

using std::chrono::microseconds;

void ServedSocket::prepare() {
  int fd = static_cast<int>(handle_);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<ServedSocket::Received> ServedSocket::receive(char* data, size_t size, microseconds timeout) {
  if (timeout <= microseconds::zero()) return Received{0, true};
  int fd = static_cast<int>(handle_);
  // The kernel restarts this time-out on every receive, so a caller with an
  // overall deadline passes what is left of it each time. Zero would mean
  // "for ever"; the check above keeps it from being set.
  if (timeout != armed_) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::system(errno, "setsockopt");
    armed_ = timeout;
  }
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return Received{static_cast<size_t>(n), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{0, true};
    return Error::system(errno, "recv");
  }
}

Result<bool> ServedSocket::sendAll(const char* data, size_t size, Clock::time_point deadline) {
  int fd = static_cast<int>(handle_);
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
    // MSG_DONTWAIT: an answer that fits the socket's buffer goes in one call;
    // only a full buffer waits, and then no longer than the deadline.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno, "send");
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::system(errno, "poll");
      if (r > 0) break;
    }
  }
  return true;
}

void ServedSocket::shutdown() {
  shut_ = true;
  ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

}  // namespace aq::platform
