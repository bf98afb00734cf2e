/*
 * Answers questions about the running process, its user and its host from system calls, /proc and
 * environment variables. No function keeps its answer, so each call asks again. Lookups that can
 * fail return the error in their Result; the identity and build-name functions have no failure
 * path.
 */
#include "client/platform/process_info.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/proc_stat_posix.h"

namespace aq::platform {

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink adds no terminator and cuts a long name without an error, so the string is built
    // from n, and only n below the buffer size proves it whole: 4096 bytes in a 4096-byte buffer
    // lead to a retry with 8192.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::system(errno, "readlink /proc/self/exe");
    // A full buffer may mean the name was cut short.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the string ends even if the name
  // was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::system(errno, "gethostname");
  return std::string(buf);
}

Result<std::string> userConfigDir() {
  std::string xdg = getEnvOr("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules ask.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = getEnvOr("HOME");
  if (home.empty()) return Error::plain("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string currentUserId() { return std::to_string(::geteuid()); }

bool currentUserIsSuperuser() { return ::geteuid() == 0; }

Result<std::string> currentDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means only that the buffer was too small, so it alone leads to a retry.
    if (errno != ERANGE) return Error::system(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
}

std::string_view operatingSystemName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

int currentProcessId() { return static_cast<int>(::getpid()); }

Result<std::uint64_t> processStartTime(int pid) {
  // Zero and negative values name no single process; ENOENT reports them the way a missing process
  // is reported.
  if (pid <= 0) return Error::system(ENOENT, "process " + std::to_string(pid));
  AQ_ASSIGN(std::string text,
            readFile("/proc/" + std::to_string(pid) + "/stat", ReadOptions{.maxBytes = 4096}));
  std::optional<ProcStat> stat = parseProcStat(text);
  if (!stat) return Error::plain("unreadable /proc/" + std::to_string(pid) + "/stat");
  return stat->startTime;
}

Result<std::string> userHomeDir() {
  std::string home = getEnvOr("HOME");
  if (home.empty()) return Error::plain("$HOME is not defined");
  return home;
}

std::string_view architectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace aq::platform
