#include "client/platform/standard_input.h"

#include <cstring>
#include <string>

#include "client/base/mutex.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

// A console gives text as UTF-16, never the program's UTF-8; what one read of
// it gives beyond the caller's buffer waits here for the next call.
Mutex gMu;
std::string gPending AQ_GUARDED_BY(gMu);

Result<std::size_t> readConsole(HANDLE in, char* buffer, std::size_t n) {
  MutexLock lock(gMu);
  while (gPending.empty()) {
    wchar_t wide[4096];
    DWORD got = 0;
    if (!::ReadConsoleW(in, wide, static_cast<DWORD>(std::size(wide)), &got, nullptr)) {
      return win::lastError("read standard input");
    }
    if (got == 0) return std::size_t{0};
    // Ctrl+Z at the start of a line is the console's end of input.
    if (wide[0] == 0x1A) return std::size_t{0};
    gPending = win::narrow(std::wstring_view(wide, got));
  }
  std::size_t take = std::min(n, gPending.size());
  std::memcpy(buffer, gPending.data(), take);
  gPending.erase(0, take);
  return take;
}

}  // namespace

Result<std::size_t> readStandardInput(char* buffer, std::size_t n) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // A process started without standard input has none to read.
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD mode = 0;
  if (::GetFileType(in) == FILE_TYPE_CHAR && ::GetConsoleMode(in, &mode)) return readConsole(in, buffer, n);
  DWORD got = 0;
  if (!::ReadFile(in, buffer, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD err = ::GetLastError();
    // The writer closing its end of a pipe is the end of the input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win::systemError(err, "read standard input");
  }
  return static_cast<std::size_t>(got);
}

}  // namespace aq::platform
