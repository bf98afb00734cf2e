/*
 * The words after argv[0] are copied unchanged; argc 0 gives none.
 */
#include "client/platform/command_line.h"

namespace aq::platform {

std::vector<std::string> commandLineWords(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace aq::platform
