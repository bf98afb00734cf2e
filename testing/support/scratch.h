// Scratch space and environment changes that tests undo when they end.
#pragma once

#include <optional>
#include <string>

namespace aq::testing {

// A fresh directory under the system temporary directory, removed with all its
// contents (modes restored first) when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // name ("a/b" for a path below) under the directory, in the host's own syntax.
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) one environment variable and puts the old
// value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The permission bits of path itself (a link not followed); an impossible
// value when it cannot be read.
unsigned modeOf(const std::string& path);

// A path the build names (its Unix form) as the host writes it: under Wine
// the Unix root is drive Z:, with the host's separators. Unchanged elsewhere.
std::string hostPath(std::string buildPath);

// Writes bytes to path, replacing it; aborts the test program on failure.
void writeFileOrDie(const std::string& path, const std::string& bytes);

}  // namespace aq::testing
