#include "testing/support/scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "client/platform/directories.h"
#include "client/platform/env.h"

namespace aq::testing {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp here: a random name, created exclusively.
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / ("aq-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) path_ = dir.string();
  }
  if (path_.empty()) {
    std::perror("create temporary directory");
    std::abort();
  }
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "aq-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
#endif
}

std::string TempDir::sub(const std::string& name) const {
#ifdef _WIN32
  // The program writes paths with the host's separator; so do the tests, to
  // compare them as text.
  std::string below = name;
  for (char& c : below) {
    if (c == '/') c = '\\';
  }
  return path_ + "\\" + below;
#else
  return path_ + "/" + name;
#endif
}

std::string hostPath(std::string buildPath) {
#ifdef _WIN32
  if (!buildPath.empty() && buildPath.front() == '/') buildPath = "Z:" + buildPath;
  for (char& c : buildPath) {
    if (c == '/') c = '\\';
  }
#endif
  return buildPath;
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Tests make directories read-only; give them back so their contents can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
  if (!ec) return;
  // What the library could not remove (on Windows, read-only files, or a
  // directory that a child which has just ended still holds for a moment),
  // the program's own removal can, given a little time.
  Status removed = platform::removeAll(path_);
  for (int attempt = 0; !removed.ok() && attempt < 40; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    removed = platform::removeAll(path_);
  }
  if (!removed.ok()) {
    std::fprintf(stderr, "cannot remove the scratch directory %s: %s\n", path_.c_str(),
                 removed.error().message().c_str());
  }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = platform::getEnv(name_);
  if (value) {
    (void)platform::setEnv(name_, *value);
  } else {
    (void)platform::unsetEnv(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    (void)platform::setEnv(name_, *old_);
  } else {
    (void)platform::unsetEnv(name_);
  }
}

unsigned modeOf(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st;
  if (::_stat64(path.c_str(), &st) != 0) return 010000;
  return st.st_mode & 07777;
#else
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 010000;
  return st.st_mode & 07777;
#endif
}

void writeFileOrDie(const std::string& path, const std::string& bytes) {
  // Named as UTF-8: a plain string would be read in Windows' ANSI code page.
  const std::filesystem::path where(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  std::ofstream out(where, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace aq::testing
