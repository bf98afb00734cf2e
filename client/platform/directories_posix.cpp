#include "client/platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "client/platform/paths.h"

namespace aq::platform {

namespace {

FileType typeOf(mode_t mode) {
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISREG(mode)) return FileType::Regular;
  return FileType::Other;
}

std::string randomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

}  // namespace

Result<EntryInfo> entryInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  EntryInfo info;
  info.type = typeOf(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomName());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Error::system(errno, "mkdirtemp " + joinPath(dir, std::string(prefix) + "*"));
  }
  return Error::system(EEXIST, "mkdirtemp " + joinPath(dir, std::string(prefix) + "*"));
}

Status removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::success();
    return Error::system(errno, "lstat " + path);
  }
  if (S_ISDIR(st.st_mode)) {
    AQ_ASSIGN(std::vector<std::string> names, listDirectory(path));
    for (const std::string& name : names) AQ_TRY(removeAll(joinPath(path, name)));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::system(errno, "remove " + path);
    return Status::success();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::system(errno, "remove " + path);
  return Status::success();
}

}  // namespace aq::platform
