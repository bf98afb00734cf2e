#include "client/core/storage.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/mutex.h"
#include "client/base/patterns.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq {

const ErrorIdentity kInvalidProfileName{"profile must match [A-Za-z0-9][A-Za-z0-9_-]{0,31}"};
const ErrorIdentity kNotRealDirectory{"profile path must be a real directory"};

Result<std::string> readStateFile(const std::string& path, std::size_t maxBytes, const ErrorIdentity* refused) {
  auto refuse = [&](const Error& why) { return refused != nullptr ? Error::fixed(*refused) : why; };
  AQ_ASSIGN(platform::FileStatus st, platform::linkStatus(path));
  if (st.type != platform::FileType::Regular) return refuse(Error::wrap(path, Error::fixed(platform::kNotRegularFile)));
  if (st.size > maxBytes) return refuse(Error::wrap(path, Error::fixed(platform::kFileTooLarge)));
  // Opened without following a link and capped again: the file may have been
  // replaced or grown since it was looked at.
  Result<std::string> text = platform::readFile(path, platform::ReadOptions{.maxBytes = maxBytes, .regularOnly = true});
  if (!text.ok()) {
    const Error& e = text.error();
    if (e.is(platform::kNotRegularFile) || e.is(platform::kReachedThroughLink) || e.is(platform::kFileTooLarge)) {
      return refuse(e);
    }
  }
  return text;
}

bool validProfileName(std::string_view name) { return matches(Pattern::kProfileName, name); }

Result<std::string> agentHome() {
  std::string home = platform::getEnvOr(std::string(kHomeEnvVar));
  if (!home.empty()) return home;
  AQ_ASSIGN(std::string config, platform::userConfigDir());
  return platform::joinPath(config, "agent-quorvel");
}

Result<std::string> profileDir(std::string_view name) {
  if (!validProfileName(name)) return Error::fixed(kInvalidProfileName);
  AQ_ASSIGN(std::string home, agentHome());
  return platform::absolutePath(platform::joinPath(platform::joinPath(home, "profiles"), name));
}

namespace {

// Only profiles live in the agent home's "profiles" directory, and the
// credential host trusts a profile only while its parent is private too; so
// wherever a profile directory is made, a missing "profiles" is made private.
Status ensureProfilesRoot(const std::string& path) {
  auto home = agentHome();
  if (!home.ok()) return Status::success();
  auto root = platform::absolutePath(platform::joinPath(*home, "profiles"));
  auto target = platform::absolutePath(path);
  if (!root.ok() || !target.ok()) return Status::success();
  if (platform::isRealDirectory(*root)) return Status::success();
  for (std::string p = *target;;) {
    std::string parent = platform::parentPath(p);
    if (parent == *root) return platform::createDirectories(*root, 0700);
    if (parent == p) return Status::success();
    p = std::move(parent);
  }
}

}  // namespace

Status ensurePrivateDir(const std::string& path) {
  AQ_TRY(ensureProfilesRoot(path));
  AQ_TRY(platform::createDirectories(path, 0700));
  AQ_ASSIGN(platform::FileType type, platform::linkType(path));
  if (type != platform::FileType::Directory) return Error::fixed(kNotRealDirectory);
  return privatePermissions(path, true);
}

Status privatePermissions(const std::string& path, bool inherit) {
  // POSIX modes carry no separate inheritance: a directory's mode shuts out
  // everyone else from what lies beneath it, and files made here get their
  // own mode from atomicWrite.
  (void)inherit;
  Status st = platform::setPrivateAccess(path);
  if (!st.ok()) return Error::wrap("set private ACL", st.error());
  return Status::success();
}

Status replaceAtomicFile(const std::string& source, const std::string& target) {
  return platform::replaceFile(source, target);
}

namespace {

// This process's temporaries are named ".write-<pid>-<start time>-<random>":
// whoever finds one can tell whether its writer still lives, so that what a
// killed writer left (a token, say) does not stay in the profile for ever.
std::string ownTempPrefix() {
  static const std::string prefix = [] {
    const int pid = platform::currentProcessId();
    Result<std::uint64_t> started = platform::processStartTime(pid);
    // Without a start time of our own, a name without an owner, which no
    // one ever judges, is safer than one that could pass for a dead writer's.
    if (!started.ok()) return std::string(kTempFilePrefix);
    return std::string(kTempFilePrefix) + std::to_string(pid) + "-" + std::to_string(started.value()) + "-";
  }();
  return prefix;
}

// Reads one decimal field of a temporary's name up to `end`.
template <class T>
bool takeNumber(std::string_view& name, char end, T& out) {
  const std::size_t stop = name.find(end);
  if (stop == std::string_view::npos || stop == 0) return false;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + stop, out);
  if (ec != std::errc() || ptr != name.data() + stop) return false;
  name.remove_prefix(stop + 1);
  return true;
}

// A temporary whose writer has ended: its name carries a process that no
// longer exists, or an identifier that now names a process started at
// another time. Older names without an owner are never judged.
bool leftByDeadWriter(std::string_view name) {
  if (!name.starts_with(kTempFilePrefix)) return false;
  name.remove_prefix(kTempFilePrefix.size());
  int pid = 0;
  std::uint64_t started = 0;
  if (!takeNumber(name, '-', pid) || !takeNumber(name, '-', started) || pid <= 0) return false;
  Result<std::uint64_t> now = platform::processStartTime(pid);
  if (!now.ok()) return platform::isNotFound(now.error());
  return now.value() != started;
}

// Directories already swept by this process: a writer that dies later is
// found by the next process that writes there.
struct SweptDirs {
  Mutex mu;
  std::set<std::string> dirs AQ_GUARDED_BY(mu);
};

void removeDeadWritersTemps(const std::string& dir) {
  static SweptDirs* swept = new SweptDirs;  // left alive at exit: writes may still run
  {
    MutexLock lock(swept->mu);
    if (!swept->dirs.insert(dir).second) return;
  }
  Result<std::vector<std::string>> names = platform::listDirectory(dir);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    if (leftByDeadWriter(name)) (void)platform::removeFile(platform::joinPath(dir, name));
  }
}

}  // namespace

namespace {

Status writeAndReplace(const std::string& path, std::string_view bytes, unsigned mode, bool flush) {
  const std::string dir = platform::parentPath(path);
  removeDeadWritersTemps(dir);
  AQ_ASSIGN(platform::File tmp, platform::createTempFile(dir, ownTempPrefix()));
  struct Cleanup {
    std::string path;
    bool renamed = false;
    ~Cleanup() {
      if (!renamed) (void)platform::removeFile(path);
    }
  } cleanup{tmp.path()};

  Status st = tmp.setMode(mode);
  if (st.ok()) st = tmp.write(bytes);
  if (st.ok() && flush) st = tmp.sync();
  Status closed = tmp.close();
  if (!st.ok()) return st;
  if (!closed.ok()) return closed;

  Status replaced = replaceAtomicFile(cleanup.path, path);
  // Once renamed, the temporary name is free again and may already be another
  // writer's; it is not ours to remove.
  cleanup.renamed = replaced.ok();
  return replaced;
}

}  // namespace

Status atomicWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  return writeAndReplace(path, bytes, mode, true);
}

Status saveCacheJSON(const std::string& path, const json::Value& value) {
  return writeAndReplace(path, stateFileText(value), 0600, false);
}

std::string stateFileText(const json::Value& value) {
  return json::write(value, json::WriteOptions{.escapeHTML = true, .indent = 2}) + "\n";
}

Status saveJSON(const std::string& path, const json::Value& value) {
  return atomicWrite(path, stateFileText(value), 0600);
}

Result<NamedLock> lockNamed(const std::string& dir, std::string_view name, bool failImmediately) {
  return platform::lockFile(platform::joinPath(dir, name), failImmediately);
}

std::string secretID() {
  auto bytes = randomBytes(32);
  if (!bytes.ok()) {
    // Identifiers stand for enrolments, leases and runs; one made without fresh
    // randomness could collide with or be guessed from another. There is no
    // safe way on, so the process stops here.
    std::fprintf(stderr, "secure random source failed: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  return base64UrlEncode(*bytes);
}

}  // namespace aq
