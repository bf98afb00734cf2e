/*
 * Handles paths as a volume (a drive or a share) followed by components, accepting both slashes
 * and writing backslashes. volumeLength finds where the volume ends, and cleanPath tidies only
 * what follows, so ".." can never eat into a drive or share name. The other path functions build
 * on these two; absolutePath also asks the system, since a path such as "C:x" depends on process
 * state that the text does not show.
 */
#include "client/platform/paths.h"

#include <vector>

#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// The volume at the front of a path: "C:" or "\\server\share"; empty when none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    // \\server\share: two components after the leading pair.
    std::size_t i = 2;
    while (i < path.size() && !isSep(path[i])) ++i;
    // "\\server" with no share counts as volume to its end.
    if (i >= path.size()) return path.size();
    ++i;
    while (i < path.size() && !isSep(path[i])) ++i;
    return i;
  }
  return 0;
}

}  // namespace

char pathSeparator() { return '\\'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t vol = volumeLength(path);
  std::string out(path.substr(0, vol));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  // A drive volume has two characters and a share volume at least three, so the length tells them
  // apart. A share is rooted even with nothing after it: "\\server\share" comes out as
  // "\\server\share\".
  const bool unc = vol > 2;
  // "C:x" has a volume but no root, so it stays relative and may keep a leading "..".
  const bool rooted = unc || (!rest.empty() && isSep(rest.front()));
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above a root, so "C:\..\b" becomes "C:\b".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '\\';
  joined += b;
  return cleanPath(joined);
}

bool isAbsolutePath(std::string_view path) {
  std::size_t vol = volumeLength(path);
  if (vol > 2) return true;  // a share
  return vol == 2 && path.size() > 2 && isSep(path[2]);
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  if (path.empty()) path = ".";
  // The system resolves drive-relative and rooted forms against the right drive.
  std::wstring wide = win::widen(path);
  // With no buffer the call returns the size needed, counting the terminating NUL. The second call
  // returns the length without it, which is why buf is cut to n afterwards.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return win::lastError("abs " + std::string(path));
  std::wstring buf(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
  if (n == 0) return win::lastError("abs " + std::string(path));
  buf.resize(n);
  return cleanPath(win::narrow(buf));
}

std::string parentPath(std::string_view path) {
  std::string clean = cleanPath(path);
  std::size_t vol = volumeLength(clean);
  std::size_t slash = clean.rfind('\\');
  // No separator follows the volume here: "C:x" gives "C:.", which still means the current
  // directory on that drive, and plain "x" gives ".".
  if (slash == std::string::npos || slash < vol) return vol > 0 ? clean.substr(0, vol) + (vol == 2 ? "." : "") : ".";
  // Keeps the root's backslash: "C:\x" gives "C:\", whereas "C:" alone would be a drive-relative
  // path.
  if (slash == vol) return clean.substr(0, vol + 1);
  return clean.substr(0, slash);
}

std::string baseName(std::string_view path) {
  std::string clean = cleanPath(path);
  std::size_t vol = volumeLength(clean);
  std::string rest = clean.substr(vol);
  // A bare volume or root has no last component, so it is returned whole: "C:\" stays "C:\".
  if (rest.empty() || rest == "\\") return clean;
  std::size_t slash = rest.rfind('\\');
  return slash == std::string::npos ? rest : rest.substr(slash + 1);
}

// Entries are separated by ';'; a part in double quotes may hold a ';' of its
// own, and the quotes themselves are not part of the entry.
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    // A quote only toggles the state and is dropped, so "a;b";c splits into a;b and c.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(entry));
      // A moved-from string has unspecified contents, so it is cleared before the next entry is
      // collected.
      entry.clear();
    } else {
      entry += c;
    }
  }
  // The last entry has no ';' after it and is added here, even when empty: "a;" gives "a" and "".
  out.push_back(std::move(entry));
  return out;
}

}  // namespace aq::platform
