/*
 * Sets up clients and sparse files for transfer tests through POSIX calls, and reads results back.
 * Failed set-up prints a message and aborts; the read helpers return a marker or false instead.
 */
#include "testing/transfer_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "client/platform/files.h"

namespace aq::testing {

Client agentClient(const std::string& serverURL, const std::string& token) {
  Profile p;
  p.ServerURL = serverURL;
  p.Token = token;
  p.DeviceID = kDeviceID;
  p.InstanceID = kInstanceID;
  auto c = Client::make(p);
  if (!c.ok()) {
    std::fprintf(stderr, "bad test server URL %s\n", serverURL.c_str());
    std::abort();
  }
  return *c;
}

void sparseFileOrDie(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate runs only on a valid descriptor, and perror reports whichever call failed.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

std::string contentsOf(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : "<missing>";
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace aq::testing
