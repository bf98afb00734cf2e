#include "testing/support/process_checks.h"

#include <string>

#include "client/platform/files.h"

namespace aq::testing {

bool processGone(int pid) {
  if (pid <= 0) return true;
  auto stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  // The state letter follows the name, which ends at the last ')'.
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace aq::testing
