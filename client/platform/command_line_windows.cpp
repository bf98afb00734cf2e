#include "client/platform/command_line.h"

#include "client/platform/windows_support.h"

#include <shellapi.h>

namespace aq::platform {

std::vector<std::string> commandLineWords(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Only when the system is out of memory; the narrow words are still better than none.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> words;
  for (int i = 1; i < count; ++i) words.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return words;
}

}  // namespace aq::platform
