/*
 * Works on path text alone, except that absolutePath asks for the working directory when given a
 * relative path. joinPath tidies its result through cleanPath, while parentPath and baseName tidy
 * their input first, so they can split at the last '/' without meeting doubled or trailing
 * separators. Links are not resolved: "a/../b" becomes "b" even where a is a symbolic link.
 */
#include "client/platform/paths.h"

#include <vector>

#include "client/platform/process_info.h"

namespace aq::platform {

char pathSeparator() { return '/'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be cancelled by the next one: "a/../.." drops a, then keeps
      // the second ".." and gives "..", while "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // ".." above the root is the root itself.
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that cleanPath would return.
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  AQ_ASSIGN(std::string cwd, currentDirectory());
  return joinPath(cwd, path);
}

std::string parentPath(std::string_view path) {
  std::string clean = cleanPath(path);
  std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // The only slash left is the root's, so "/a" has the parent "/", and "/" is its own parent.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string baseName(std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean == "/") return clean;
  std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  // Without this return the loop would yield one empty entry; "a::b" does yield "a", "" and "b".
  if (list.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = list.find(':', i);
    if (j == std::string_view::npos) {
      out.emplace_back(list.substr(i));
      return out;
    }
    out.emplace_back(list.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace aq::platform
