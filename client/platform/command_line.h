// The words the program was started with.
#pragma once

#include <string>
#include <vector>

namespace aq::platform {

// The arguments after the program's name, as UTF-8. On Windows the C
// library's argv is in the ANSI code page, which cannot hold most of what a
// user types, so the words are taken from the system's UTF-16 command line.
std::vector<std::string> commandLineWords(int argc, char** argv);

}  // namespace aq::platform
