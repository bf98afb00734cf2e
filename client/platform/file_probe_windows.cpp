/*
 * Opens the path with links followed and reads type, time, real location or first bytes from the
 * handle. The handle closes itself on each return path.
 */
#include "client/platform/file_probe.h"

#include <algorithm>

#include "client/platform/windows_support.h"

namespace aq::platform {

using win::Handle;

namespace {

// Opening with links followed reaches the final target, so the handle's
// information is that of the target (a broken link fails the open).
struct Followed {
  // Kept together with the info because followedType still has to ask the handle what kind of
  // device it is.
  Handle handle;
  BY_HANDLE_FILE_INFORMATION info{};
};

Result<Followed> openFollowed(const std::string& path, DWORD access) {
  Followed out;
  AQ_ASSIGN(out.handle, win::openExisting(path, access, true));
  AQ_ASSIGN(out.info, win::handleInformation(out.handle.get(), path));
  return out;
}

}  // namespace

Result<FileType> followedType(const std::string& path) {
  AQ_ASSIGN(Followed f, openFollowed(path, FILE_READ_ATTRIBUTES));
  // Attributes describe disk entries only, so anything else is Other.
  if (::GetFileType(f.handle.get()) != FILE_TYPE_DISK) return FileType::Other;
  return win::fileTypeOf(f.info.dwFileAttributes);
}

Result<std::int64_t> followedModifiedNanos(const std::string& path) {
  AQ_ASSIGN(Followed f, openFollowed(path, FILE_READ_ATTRIBUTES));
  return win::unixNanos(f.info.ftLastWriteTime);
}

Result<std::string> resolveLinks(const std::string& path) {
  AQ_ASSIGN(Handle h, win::openExisting(path, FILE_READ_ATTRIBUTES, true));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win::lastError("realpath " + path);
    // Too small: n is the size needed, terminator included.
    if (n >= buf.size()) {
      buf.resize(n + 1);
      continue;
    }
    buf.resize(n);
    break;
  }
  // The answer comes in the long form: "\\?\C:\dir" or "\\?\UNC\server\share".
  std::wstring_view view = buf;
  // Tested before the shorter prefix, which matches too and would leave "UNC\server\share". Here
  // "\\?\UNC\server\share" becomes "\\server\share".
  if (view.substr(0, 8) == L"\\\\?\\UNC\\") return "\\\\" + win::narrow(view.substr(8));
  if (view.substr(0, 4) == L"\\\\?\\") return win::narrow(view.substr(4));
  return win::narrow(view);
}

Result<std::string> readFilePrefix(const std::string& path, std::size_t n) {
  AQ_ASSIGN(Handle h, win::openExisting(path, GENERIC_READ, true));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    DWORD r = 0;
    // ReadFile takes a 32-bit count, so large requests go in pieces of at most 1 GiB; 3 GiB needs
    // at least three reads.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    if (!::ReadFile(h.get(), out.data() + got, chunk, &r, nullptr)) {
      // The writing end of a pipe was closed, which is the end of the data and no failure.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return win::lastError("read " + path);
    }
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

}  // namespace aq::platform
